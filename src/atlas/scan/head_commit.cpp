// Reading HEAD the way git resolves it, for the plain cases only: repository discovery upward from
// the root (a `.git` folder, or a `.git` file naming the folder), the ownership git insists on,
// HEAD as a branch or a detached commit, the branch in its loose ref file or in packed-refs.
#include "atlas/scan/head_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "atlas/scan/git.h"
#include "atlas/scan/git_repo_files.h"

extern char** environ;

namespace tovik::atlas::scan {
namespace {

namespace fs = std::filesystem;

// A small file's bytes; none when it cannot be read or is not a regular file.
std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    const ssize_t got = ::read(fd, text.data(), text.size());
    if (got == st.st_size) out = std::move(text);
  }
  ::close(fd);
  return out;
}

bool is_object_name(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A GIT_* variable other than those that only concern transport, prompts, editors, identities and
// tracing: such a variable may move the repository, its refs or its configuration.
bool any_git_variable() {
  static constexpr std::string_view kHarmless[] = {
      "GIT_SSL_",    "GIT_SSH",         "GIT_HTTP_", "GIT_CURL_",   "GIT_PROXY_", "GIT_TERMINAL_PROMPT=",
      "GIT_ASKPASS=", "GIT_EDITOR=",    "GIT_PAGER=", "GIT_AUTHOR_", "GIT_COMMITTER_", "GIT_TRACE"};
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry = *env;
    if (!entry.starts_with("GIT_")) continue;
    bool harmless = false;
    for (std::string_view prefix : kHarmless) harmless = harmless || entry.starts_with(prefix);
    if (!harmless) return true;
  }
  return false;
}

using Answer = std::variant<HeadFromFiles, AskGit>;

// The commit `ref` (e.g. "refs/heads/main") names in the repository whose shared folder is
// `common`, following symbolic refs a few steps.
Answer resolve_ref(const fs::path& common, std::string ref, int depth = 0) {
  if (depth > 4 || !ref.starts_with("refs/") || ref.find("..") != std::string::npos) return AskGit{};
  // Refs kept per worktree live elsewhere; leave them to git.
  if (ref.starts_with("refs/bisect/") || ref.starts_with("refs/worktree/") || ref.starts_with("refs/rewritten/")) {
    return AskGit{};
  }
  if (auto loose = read_small_file(common / ref)) {
    auto line = single_line(*loose);
    if (!line) return AskGit{};
    if (is_object_name(*line)) return HeadFromFiles{std::string(*line)};
    if (line->starts_with("ref: ")) return resolve_ref(common, std::string(line->substr(5)), depth + 1);
    return AskGit{};
  }
  struct stat st{};
  if (::lstat((common / ref).c_str(), &st) == 0) return AskGit{};  // there but unreadable as a file
  if (auto packed = read_small_file(common / "packed-refs")) {
    std::string_view rest = *packed;
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      if (eol == std::string_view::npos) return AskGit{};
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 1);
      if (line.empty() || line.front() == '#' || line.front() == '^') continue;
      const size_t space = line.find(' ');
      if (space == std::string_view::npos) return AskGit{};
      if (line.substr(space + 1) == ref) {
        if (!is_object_name(line.substr(0, space))) return AskGit{};
        return HeadFromFiles{std::string(line.substr(0, space))};
      }
    }
  } else if (::lstat((common / "packed-refs").c_str(), &st) == 0) {
    return AskGit{};
  }
  return HeadFromFiles{std::nullopt};  // an unborn branch: git finds no commit either
}

Answer read_in(const fs::path& worktree, const fs::path& git_dir, const struct stat* git_file) {
  const uid_t me = ::geteuid();
  struct stat st{};
  if (git_file != nullptr && git_file->st_uid != me) return AskGit{};
  if (::stat(worktree.c_str(), &st) != 0 || st.st_uid != me) return AskGit{};
  if (::stat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) return AskGit{};

  fs::path common = git_dir;
  if (auto common_file = read_small_file(git_dir / "commondir")) {
    auto line = single_line(*common_file);
    if (!line || line->empty()) return AskGit{};
    common = fs::path(std::string(*line)).is_absolute() ? fs::path(std::string(*line)) : git_dir / std::string(*line);
  }
  if (!looks_like_git_dir(common) && !looks_like_git_dir(git_dir)) return AskGit{};
  if (::lstat((common / "reftable").c_str(), &st) == 0) return AskGit{};
  auto config = read_small_file(common / "config");
  if (!config || config->find("[extensions") != std::string::npos || config->find("worktree") != std::string::npos ||
      config->find("bare = true") != std::string::npos) {
    return AskGit{};
  }

  auto head = read_small_file(git_dir / "HEAD");
  if (!head) return AskGit{};
  auto line = single_line(*head);
  if (!line) return AskGit{};
  if (is_object_name(*line)) return HeadFromFiles{std::string(*line)};
  if (!line->starts_with("ref: ")) return AskGit{};
  return resolve_ref(common, std::string(line->substr(5)));
}

}  // namespace

std::variant<HeadFromFiles, AskGit> read_head_from_files(const fs::path& root) {
  // Variables that move the repository, and sudo's owner rules, are git's to apply.
  if (any_git_variable() || (::geteuid() == 0 && std::getenv("SUDO_UID") != nullptr)) return AskGit{};
  // git cannot be started: no commit.
  if (!find_on_path("git")) return HeadFromFiles{std::nullopt};
  struct stat here{};
  if (!root.is_absolute() || ::stat(root.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return AskGit{};
  fs::path dir = root.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  while (true) {
    const fs::path dot_git = dir / ".git";
    struct stat st{};
    if (::lstat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        if (!looks_like_git_dir(dot_git)) return AskGit{};
        return read_in(dir, dot_git, nullptr);
      }
      if (!S_ISREG(st.st_mode)) return AskGit{};
      auto text = read_small_file(dot_git);
      if (!text) return AskGit{};
      auto line = single_line(*text);
      if (!line || !line->starts_with("gitdir: ")) return AskGit{};
      fs::path target(std::string(line->substr(8)));
      if (!target.is_absolute()) target = dir / target;
      return read_in(dir, target, &st);
    }
    if (looks_like_git_dir(dir)) return AskGit{};  // a bare repository, or the inside of one
    if (dir == dir.root_path()) return HeadFromFiles{std::nullopt};
    fs::path parent = dir.parent_path();
    struct stat up{};
    if (::stat(parent.c_str(), &up) != 0) return AskGit{};
    // git stops at a mount point: no repository above it counts.
    if (up.st_dev != here.st_dev) return HeadFromFiles{std::nullopt};
    dir = std::move(parent);
  }
}

std::optional<std::string> head_commit(const fs::path& root) {
  // Where git would wait on a file it opens, no commit is told, from the files or from git.
  if (!git_files_are_plain(root)) return std::nullopt;
  auto files = read_head_from_files(root);
  if (auto* answer = std::get_if<HeadFromFiles>(&files)) return std::move(answer->commit);
  return git_head_commit(root);
}

}  // namespace tovik::atlas::scan
