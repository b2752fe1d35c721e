// One ignore file (.tovikignore, .ignore, .gitignore, git's exclude files) in gitignore syntax:
// its rules, each relative to the directory the file governs, and the last-matching-line-wins
// answer for a path below that directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/walk/glob.h"
#include "atlas/walk/ignore_match.h"

namespace tovik::atlas::walk {

/// One usable line of an ignore file.
struct IgnoreRule {
  /// The line as written, trailing spaces removed, e.g. "!/docs/*.py".
  std::string text;
  /// 1-based line number in the file.
  size_t line = 0;
  /// A leading "!": the rule re-includes.
  bool negated = false;
  /// A trailing "/": the rule applies to directories only.
  bool dir_only = false;
  /// The pattern holds a "/" before its end: matched against the whole path relative to the
  /// file's directory; otherwise against the entry's own name at any depth.
  bool anchored = false;
  Glob glob;
};

/// A line that holds a pattern which does not compile.
struct InvalidIgnoreLine {
  size_t line = 0;
  std::string text;
  GlobError error;
};

class IgnoreFile {
 public:
  /// Parses `text` as the rules governing `dir` (an absolute, lexically normal path); `source`
  /// names the file in matches and error texts.
  static IgnoreFile parse(const std::filesystem::path& dir, const std::filesystem::path& source, std::string_view text);

  /// Reads and parses `source`; nothing when it cannot be read (absent, a directory, no permission).
  static std::optional<IgnoreFile> read(const std::filesystem::path& dir, const std::filesystem::path& source);

  /// The decision for `path` (absolute, lexically normal text); None for a path outside `dir`.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  /// The decision for `relative`, a "/"-separated path below `dir`.
  IgnoreMatch match_relative(std::string_view relative, bool is_dir) const;

  const std::vector<IgnoreRule>& rules() const { return rules_; }
  const std::vector<InvalidIgnoreLine>& invalid_lines() const { return invalid_; }
  const std::string& source() const { return source_; }

 private:
  std::string dir_;  // text of the governed directory, without a trailing "/" (empty for "/")
  std::string source_;
  std::vector<IgnoreRule> rules_;
  std::vector<InvalidIgnoreLine> invalid_;
};

}  // namespace tovik::atlas::walk
