// Building the ignore-file stack from the walk root upwards and extending it downwards while the
// walk descends, plus the two bits of git knowledge it needs: where a repository keeps
// info/exclude, and which file the user's git configuration names as global excludes.
#include "atlas/walk/ignore_stack.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "atlas/walk/read_file.h"
#include "core/text.h"

namespace tovik::atlas::walk {
namespace fs = std::filesystem;
namespace {

// symlink_status does not follow links, so a ".git" that is a dangling symlink still counts; an
// error counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A ".git" or ".jj" entry of any type marks the top of a repository.
bool is_repository_top(const fs::path& dir) { return exists_no_follow(dir / ".git") || exists_no_follow(dir / ".jj"); }

// Lexically normal, without the trailing separator that normalising "a/b/.." leaves behind.
fs::path normal(const fs::path& path) {
  // Normalising "a/b/.." gives "a/", whose file name is empty; parent_path then yields "a". The
  // has_relative_path check leaves "/" unchanged.
  fs::path out = path.lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A git configuration value: quotes group, backslash escapes, an unquoted "#" or ";" starts a
// comment, and unquoted white space at the end is dropped.
std::string config_value(std::string_view raw) {
  // keep marks where the last quoted or non-space character ends, so unquoted trailing spaces are
  // cut before the final trim. For "a b " in quotes followed by " # c", the "#" stops the scan,
  // giving "a b " and then "a b" after trim.
  std::string out;
  size_t keep = 0;
  bool quoted = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      keep = out.size();
    } else if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      // \n, \t and \b become control characters; any other escaped character is taken literally,
      // so \" yields a quote without toggling quoting.
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
      keep = out.size();
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      out.push_back(c);
      if (quoted || !std::isspace(static_cast<unsigned char>(c))) keep = out.size();
    }
  }
  out.resize(keep);
  return std::string(trim(out));
}

// The value of core.excludesFile in one git configuration file, if the file sets it.
std::optional<std::string> excludes_file_setting(const fs::path& config) {
  const auto text = read_regular_file(config);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::istringstream lines(*text);
  std::string raw;
  // Every matching line overwrites `found`, so the last core.excludesFile in the file wins.
  while (std::getline(lines, raw)) {
    std::string_view line = trim(raw);
    if (line.starts_with('[')) {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // Text after "]" on the header line is still parsed as a key line. A subsection header such
      // as [core "x"] is not taken as "core".
      in_core = lower(trim(line.substr(1, close - 1))) == "core";
      line = trim(line.substr(close + 1));
    }
    if (line.empty() || line.front() == '#' || line.front() == ';' || !in_core) continue;
    const size_t eq = line.find('=');
    // The key is compared case-insensitively. A line without "=" takes the whole line as its key
    // and is then rejected by the npos check.
    if (lower(trim(line.substr(0, eq))) != "excludesfile" || eq == std::string_view::npos) continue;
    found = config_value(trim(line.substr(eq + 1)));
  }
  return found;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An unset or empty variable counts as absent.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Invalid lines are reported as "<source>: line N: <error>" only when `errors` is given, even if
// the file has no usable rules. Files that cannot be read or have no rules return null, so the
// lists below hold only files that can decide.
std::shared_ptr<const IgnoreFile> read_shared(const fs::path& dir, const fs::path& source,
                                              std::vector<std::string>* errors) {
  auto file = IgnoreFile::read(dir, source);
  if (!file) return nullptr;
  if (errors != nullptr) {
    for (const InvalidIgnoreLine& bad : file->invalid_lines()) {
      errors->push_back(fmt::format("{}: line {}: {}", file->source(), bad.line, bad.error.to_string()));
    }
  }
  if (file->rules().empty()) return nullptr;
  return std::make_shared<const IgnoreFile>(std::move(*file));
}

void push_back_if(std::vector<std::shared_ptr<const IgnoreFile>>& list, std::shared_ptr<const IgnoreFile> file) {
  if (file) list.push_back(std::move(file));
}

// Putting a deeper directory's file first makes it the first file consulted by `match`, so the
// nearest file decides.
void push_front_if(std::vector<std::shared_ptr<const IgnoreFile>>& list, std::shared_ptr<const IgnoreFile> file) {
  if (file) list.insert(list.begin(), std::move(file));
}

}  // namespace

std::optional<fs::path> global_excludes_path() {
  const auto home = env("HOME");
  const auto xdg = env("XDG_CONFIG_HOME");
  std::optional<fs::path> xdg_git;
  if (xdg) {
    xdg_git = fs::path(*xdg) / "git";
  } else if (home) {
    xdg_git = fs::path(*home) / ".config" / "git";
  }

  std::optional<std::string> setting;
  if (xdg_git) {
    if (auto v = excludes_file_setting(*xdg_git / "config")) setting = std::move(v);
  }
  if (home) {
    if (auto v = excludes_file_setting(fs::path(*home) / ".gitconfig")) setting = std::move(v);
  }
  if (setting && !setting->empty()) {
    // A leading "~" is expanded with HOME: "~/.gitignore_global" becomes HOME/.gitignore_global,
    // and "~" alone becomes HOME with an empty last part.
    if (home && (*setting == "~" || setting->starts_with("~/"))) return fs::path(*home) / setting->substr(std::min<size_t>(2, setting->size()));
    return fs::path(*setting);
  }
  if (xdg_git) return *xdg_git / "ignore";
  return std::nullopt;
}

// Finds the folder holding info/exclude. It is a ".git" directory, or the target of a ".git"
// file's gitdir line; if that folder has a non-empty "commondir" file, the folder it names
// (relative to the git folder) is used instead.
std::optional<fs::path> git_common_dir(const fs::path& top) {
  const fs::path dot_git = top / ".git";
  std::error_code ec;
  fs::path git_dir;
  if (fs::is_directory(dot_git, ec)) {
    git_dir = dot_git;
  } else if (const auto text = read_regular_file(dot_git)) {
    // A worktree or submodule: ".git" is a file "gitdir: <path>", relative to the file's folder.
    std::string_view line = trim(std::string_view(*text).substr(0, text->find('\n')));
    if (!line.starts_with("gitdir:")) return std::nullopt;
    const fs::path target(std::string(trim(line.substr(7))));
    git_dir = target.is_absolute() ? target : top / target;
  } else {
    return std::nullopt;
  }
  if (const auto common = read_regular_file(git_dir / "commondir")) {
    const fs::path target(std::string(trim(*common)));
    if (!target.empty()) return normal(target.is_absolute() ? target : git_dir / target);
  }
  return normal(git_dir);
}

// Clears everything inherited from an enclosing repository first, so an outer repository's
// .gitignore, exclude and global files stop applying. Both the exclude and global files are parsed
// as governing `top`; errors of the global file are never reported.
void IgnoreStack::enter_repository(const fs::path& top, std::vector<std::string>* errors) {
  repo_top_ = top;
  gitignore_.clear();
  exclude_.reset();
  global_.reset();
  if (const auto common = git_common_dir(top)) exclude_ = read_shared(top, *common / "info" / "exclude", errors);
  if (global_path_ && *global_path_) global_ = read_shared(top, **global_path_, nullptr);
}

IgnoreStack IgnoreStack::for_root(const fs::path& root, const std::optional<fs::path>& global_excludes,
                                  std::vector<std::string>& errors) {
  IgnoreStack stack;
  // Held through a shared pointer so that every child copy shares the one path.
  stack.global_path_ = std::make_shared<const std::optional<fs::path>>(global_excludes);

  std::vector<fs::path> dirs;  // the root, then each directory above it
  // Collects the root and each ancestor, nearest first; the loop stops at the filesystem root,
  // where parent_path returns itself, or when a relative path runs out.
  for (fs::path dir = root;; dir = dir.parent_path()) {
    dirs.push_back(dir);
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  // The nearest of those directories, the root included, that holds a repository marker.
  const auto top = std::find_if(dirs.begin(), dirs.end(), is_repository_top);
  const bool in_repository = top != dirs.end();

  for (auto it = dirs.begin(); it != dirs.end(); ++it) {
    // Errors are reported only for files in directories above the root, not for the root's own
    // files.
    std::vector<std::string>* report = it == dirs.begin() ? nullptr : &errors;
    // Appending in nearest-first order gives the same order that `child` builds with push_front.
    push_back_if(stack.tovikignore_, read_shared(*it, *it / kTovikIgnoreName, report));
    push_back_if(stack.ignore_, read_shared(*it, *it / kIgnoreName, report));
  }
  if (in_repository) {
    stack.enter_repository(*top, top == dirs.begin() ? nullptr : &errors);
    // .gitignore files above the repository's top belong to no repository of this path.
    for (auto it = dirs.begin(); it != std::next(top); ++it) {
      push_back_if(stack.gitignore_, read_shared(*it, *it / kGitIgnoreName, it == dirs.begin() ? nullptr : &errors));
    }
  }
  return stack;
}

// Records which ignore files and repository markers a directory listing holds, so that `child`
// opens only files that exist.
void ListedNames::note(std::string_view name) {
  if (name == kTovikIgnoreName) tovikignore = true;
  if (name == kIgnoreName) ignore = true;
  if (name == kGitIgnoreName) gitignore = true;
  if (name == ".git" || name == ".jj") repository_marker = true;
}

// Copies the parent's stack (the files themselves are shared) and puts this directory's files in
// front. A repository marker resets the git part before this directory's .gitignore is added. A
// .gitignore is read only inside a repository, and errors found here are not reported.
IgnoreStack IgnoreStack::child(const fs::path& dir, const ListedNames& listed) const {
  IgnoreStack stack = *this;
  if (listed.tovikignore) push_front_if(stack.tovikignore_, read_shared(dir, dir / kTovikIgnoreName, nullptr));
  if (listed.ignore) push_front_if(stack.ignore_, read_shared(dir, dir / kIgnoreName, nullptr));
  if (listed.repository_marker && is_repository_top(dir)) stack.enter_repository(dir, nullptr);
  if (stack.repo_top_ && listed.gitignore) {
    push_front_if(stack.gitignore_, read_shared(dir, dir / kGitIgnoreName, nullptr));
  }
  return stack;
}

// Precedence, strongest first: .tovikignore, then .ignore, then .gitignore, then the repository's
// info/exclude, then the user's global excludes file. Within one kind the file of the nearest
// directory with an opinion decides; within one file the last matching line decides.
IgnoreMatch IgnoreStack::match(std::string_view path, bool is_dir) const {
  // The first file, in precedence order, with any opinion decides. A whitelist from a nearer or
  // stronger file therefore overrides an ignore from a weaker one.
  for (const FileList* list : {&tovikignore_, &ignore_, &gitignore_}) {
    for (const auto& file : *list) {
      IgnoreMatch m = file->match(path, is_dir);
      if (!m.is_none()) return m;
    }
  }
  // Either file may be null: there may be no repository, no exclude file or no global file.
  for (const auto* file : {exclude_.get(), global_.get()}) {
    if (file == nullptr) continue;
    IgnoreMatch m = file->match(path, is_dir);
    if (!m.is_none()) return m;
  }
  return {};
}

}  // namespace tovik::atlas::walk
