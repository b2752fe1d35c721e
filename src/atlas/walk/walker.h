// The walk of a project's Python files: a depth-first directory traversal in file-system order
// that honours the ignore files, skips hidden entries and never descends through symbolic links,
// then passes each candidate through the project filter and the size limit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/walk/filter.h"
#include "core/atlas_error.h"
#include "core/config.h"

namespace tovik::atlas::walk {

inline constexpr std::string_view kWalkerLogTarget = "tovik_atlas::scanner::walker";

/// Who leaves out the files larger than `max_file_size`: the walk, by one status query per
/// candidate, or a caller that opens every file anyway and tests the size of the opened file with
/// `within_size_limit`, which is the same file's size without another lookup of its name.
enum class SizeCheck { InWalk, ByCaller };

/// Whether a file of `size` bytes stays in a walk limited to `max_file_size`; a larger one is
/// logged as skipped ("Skipping large file").
bool within_size_limit(std::string_view path, uint64_t size, uint64_t max_file_size);

/// Filled in by its caller, walked once and dropped.
struct Walker {
  /// Directory to walk; callers pass the engine's canonical project root.
  std::filesystem::path root;
  IgnoreFilter filter;
  /// Files larger than this many bytes are left out; a file of exactly this size is kept.
  uint64_t max_file_size = 1000000;
  /// Accepted for the configuration's sake; the walk is sequential.
  uint64_t parallel_workers = 4;
  /// Descend through symbolic links to directories (every caller passes false).
  bool follow_links = false;
  /// Walk entries whose name begins with "." (every caller passes false).
  bool include_hidden = false;
  SizeCheck size_check = SizeCheck::InWalk;
  /// When set, receives each `.py` entry the walk meets but leaves out (by an ignore rule, a
  /// pattern of the filter or as hidden; not those below a folder of a default name), joined to
  /// `root` as a returned file is: a caller that judges the files' times asks theirs too.
  std::vector<std::string>* passed_over = nullptr;

  /// Every admitted file whose name ends in ".py", each as the bytes of `root` joined with its
  /// path below it, in walk order. Any unreadable directory, or a bad pattern in an ignore file
  /// above the root, fails the whole walk with `WalkError` for `root`.
  std::expected<std::vector<std::string>, core::AtlasError> find_python_file_texts() const;
};

/// The walk every index operation makes: `root` with the ignore patterns, size limit and worker
/// count of `atlas`, never through symbolic links, never into hidden entries. A bad ignore
/// pattern fails as `IgnoreFilter::create` does.
std::expected<std::vector<std::filesystem::path>, core::AtlasError> find_project_python_files(
    const std::filesystem::path& root, const core::AtlasConfig& atlas, SizeCheck size_check = SizeCheck::InWalk);
/// `find_project_python_files` with each path as its bytes; `passed_over` as the walker's.
std::expected<std::vector<std::string>, core::AtlasError> find_project_python_file_texts(
    const std::filesystem::path& root, const core::AtlasConfig& atlas, SizeCheck size_check = SizeCheck::InWalk,
    std::vector<std::string>* passed_over = nullptr);

}  // namespace tovik::atlas::walk
