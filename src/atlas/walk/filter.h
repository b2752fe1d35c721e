// The project's own filter over candidate Python files, applied on top of the ignore files:
// fixed directory names that never hold project code (virtual environments, caches, build output)
// and glob patterns from the root .tovikignore and the `ignore_patterns` setting.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/walk/glob.h"
#include "atlas/walk/ignore_match.h"
#include "core/atlas_error.h"

namespace tovik::atlas::walk {

inline constexpr std::string_view kFilterLogTarget = "tovik_atlas::scanner::filter";

/// Directory names whose files are never indexed, wherever they lie below the walk root; the two
/// holding a "*" are globs matched against one path component, the rest are compared literally.
inline constexpr std::array<std::string_view, 26> kDefaultIgnoredDirs = {
    "venv",          ".venv",   "env",           ".env",        "virtualenv",    ".virtualenv", "__pycache__",
    "*.egg-info",    "dist",    "build",         "eggs",        ".eggs",         ".git",        ".hg",
    ".svn",          ".idea",   ".vscode",       "node_modules", ".tox",         ".nox",        ".pytest_cache",
    ".mypy_cache",   ".ruff_cache", ".tovik",    "tovik-[0-9]*", "site-packages",
};

class IgnoreFilter {
 public:
  /// A filter with the default directory names and no patterns.
  IgnoreFilter() = default;

  /// Reads `project_root`/.tovikignore as globs (one per trimmed line; empty and "#" lines skipped),
  /// then compiles `ignore_patterns` unchanged. An unreadable file and patterns that do not compile
  /// are dropped silently, so the result always holds a filter.
  static std::expected<IgnoreFilter, core::AtlasError> create(const std::filesystem::path& project_root,
                                                              const std::vector<std::string>& ignore_patterns);

  /// The default directory name that the one path component `name` is, if any: the rule found
  /// for a path through it, unless an earlier component has one. `name` is one entry name of a
  /// directory listing (never empty, ".", ".." or holding "/"), as bytes.
  std::optional<IgnoreMatch> default_dir_match_name(std::string_view name) const;
  /// Whether the file at the relative path with the bytes `relative` (below the walk root), whose
  /// last component is the entry name `name`, is excluded, with the rule that decided: a default
  /// directory name (source "default_dirs") or a pattern (source ".tovikignore" or
  /// "ignore_patterns") matching the whole path or the name. `folder` is what
  /// `default_dir_match_name` found for the components of the folder holding it (the first rule
  /// of those, or none): a walk knows that of each folder once, so that a file costs only its own
  /// name and the patterns. `valid_utf8` tells that both are valid UTF-8 (a walk knows it of each
  /// folder and name once): they are then matched as they are, without a copy or another check.
  IgnoreMatch match_in_folder(const std::optional<IgnoreMatch>& folder, std::string_view relative,
                              std::string_view name, bool valid_utf8) const;
  /// The compiled patterns: those of .tovikignore in file order, then those of `ignore_patterns`.
  const GlobSet& custom_patterns() const { return custom_patterns_; }

 private:
  // The first pattern matching the text of the whole relative path or of its file name.
  IgnoreMatch match_pattern_texts(std::string_view whole, std::string_view name) const;
  // The default directory name that the text `name` of one normal component is, if any.
  static std::optional<IgnoreMatch> default_dir_text_match(std::string_view name);

  GlobSet custom_patterns_;
  size_t from_tovikignore_ = 0;  // how many of custom_patterns_ came from .tovikignore
};

}  // namespace tovik::atlas::walk
