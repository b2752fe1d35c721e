// Gitignore line syntax: comments, trailing-space trimming with "\ " kept, "!" negation, a
// trailing "/" for directories, anchoring by an inner or leading "/", and backslash escapes
// (handed to the gitignore glob dialect).
#include "atlas/walk/ignore_file.h"

#include "atlas/walk/read_file.h"
#include "core/text.h"

namespace tovik::atlas::walk {
namespace {

// Git drops trailing spaces unless a backslash escapes them; a backslash always takes the
// character after it along.
std::string_view trim_trailing_spaces(std::string_view line) {
  size_t keep = 0;
  for (size_t i = 0; i < line.size();) {
    // An escaped character counts as kept even when it is a space; a lone backslash at the end
    // falls to the last branch and is kept too.
    if (line[i] == '\\' && i + 1 < line.size()) {
      i += 2;
      keep = i;
    } else if (line[i] == ' ') {
      ++i;
    } else {
      ++i;
      keep = i;
    }
  }
  return line.substr(0, keep);
}

std::string dir_text(const std::filesystem::path& dir) {
  std::string text = core::path_text(dir);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

IgnoreFile IgnoreFile::parse(const std::filesystem::path& dir, const std::filesystem::path& source,
                             std::string_view text) {
  IgnoreFile file;
  file.dir_ = dir_text(dir);
  file.source_ = core::path_text(source);
  // A UTF-8 byte order mark is dropped so that the first line's pattern does not begin with it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Lossy decoding turns invalid bytes into U+FFFD, so every line handed to the glob compiler is
  // valid UTF-8.
  const std::string decoded = core::lossy_utf8(text);
  std::string_view rest = decoded;
  // Counts every physical line, including comments and blanks, so rules and invalid lines carry
  // their real 1-based line number.
  size_t number = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // A final line without "\n" ends the loop; a trailing "\n" leaves `rest` empty, so no extra
    // empty line is counted.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    ++number;
    // Accepts CRLF line endings.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // Only a "#" in the very first column makes a comment; leading spaces are not trimmed, so "
    // #x" is a pattern. A line of spaces only becomes empty after trimming and is skipped below.
    if (raw.empty() || raw.front() == '#') continue;
    const std::string_view line = trim_trailing_spaces(raw);
    if (line.empty()) continue;

    std::string_view pattern = line;
    // Negation is read from the first character, so "\!x" is not negated and the gitignore dialect
    // later makes "\!" a literal "!".
    const bool negated = pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    bool dir_only = false;
    // Only one trailing "/" is removed; it limits the rule to directories.
    if (pattern.ends_with('/')) {
      dir_only = true;
      pattern.remove_suffix(1);
    }
    const bool anchored = pattern.find('/') != std::string_view::npos;
    if (pattern.starts_with('/')) pattern.remove_prefix(1);
    // Lines such as "/", "!" or "!/" leave no pattern and are skipped without an error.
    if (pattern.empty()) continue;

    auto glob = Glob::compile(pattern, GlobDialect::Gitignore);
    if (!glob) {
      // A line that does not compile is kept only in `invalid_`, with its number, trimmed text and
      // error, and adds no rule.
      file.invalid_.push_back(InvalidIgnoreLine{number, std::string(line), std::move(glob.error())});
      continue;
    }
    file.rules_.push_back(IgnoreRule{std::string(line), number, negated, dir_only, anchored, std::move(*glob)});
  }
  return file;
}

std::optional<IgnoreFile> IgnoreFile::read(const std::filesystem::path& dir, const std::filesystem::path& source) {
  // Any read failure yields no file rather than an empty one.
  const auto text = read_regular_file(source);
  if (!text) return std::nullopt;
  return parse(dir, source, *text);
}

IgnoreMatch IgnoreFile::match(std::string_view path, bool is_dir) const {
  // Only paths strictly below `dir_` are judged: `dir_` itself and a sibling such as "<dir_>foo"
  // get None. For "/" `dir_` is empty, so the path only has to start with "/".
  if (!path.starts_with(dir_) || path.size() <= dir_.size() + 1 || path[dir_.size()] != '/') return {};
  return match_relative(path.substr(dir_.size() + 1), is_dir);
}

IgnoreMatch IgnoreFile::match_relative(std::string_view relative, bool is_dir) const {
  while (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty()) return {};
  // Anchored rules see the whole relative path; the rest see only its last component, e.g.
  // "pkg/mod.py" is matched as "mod.py".
  const size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  // Walks the rules backwards so that the last matching line decides: with "*.py" then "!keep.py",
  // "keep.py" is whitelisted. Rules for directories only are skipped for files.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (!it->glob.matches(it->anchored ? relative : name)) continue;
    return IgnoreMatch{it->negated ? MatchKind::Whitelist : MatchKind::Ignore, it->text, source_, it->line};
  }
  return {};
}

}  // namespace tovik::atlas::walk
