// The comparison a staleness check makes on an index that cannot be written, reached directly so
// that a test chooses which statuses count as settled instead of waiting for a clock.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "atlas/engine/vurav.h"

namespace tovik::atlas::testing {

struct VuravAccess {
  /// What `ensure_indexed` finds on a read-only index once it has a reason to compare: the files a
  /// scan would read now against the stored hashes, with `reached` as the times the clocks reached.
  static std::expected<FileComparison, core::AtlasError> compare_files(Vurav& engine, const FileSystemTimes& reached) {
    std::vector<EntryStatus> passed_over;
    auto files = engine.project_files_to_read(&passed_over);
    if (!files) return std::unexpected(std::move(files.error()));
    return engine.compare_files(*files, reached);
  }

  /// The engine's rule for a write, with `work` as the write.
  static std::expected<void, core::AtlasError> write_where_named(
      Vurav& engine, const std::function<std::expected<void, core::AtlasError>()>& work) {
    return engine.write_where_named(work);
  }

  /// The paths a scan would read now, in the order it reads them.
  static std::vector<std::string> walk(Vurav& engine) {
    std::vector<std::string> paths;
    if (auto files = engine.project_files_to_read()) {
      for (const auto& file : *files) paths.push_back(file.path);
    }
    return paths;
  }
};

}  // namespace tovik::atlas::testing
