// ScanStats: the counters and failures of one scan, returned by `Vurav::scan`. FailedFile names
// one file whose parse failed and the message of that failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "atlas/records/artifact.h"

namespace tovik::atlas {

struct FailedFile {
  /// The file as the walker returned it (absolute).
  std::filesystem::path path;
  /// The parse error's message, e.g. "Failed to read file: stream did not contain valid UTF-8".
  std::optional<std::string> error;
};

struct ScanStats {
  /// In the order the failures happened.
  std::vector<FailedFile> failed_files;
  /// Kind text (e.g. "async_function") to the number of artifacts of that kind built by the scan.
  std::unordered_map<std::string, uint64_t> artifacts_by_kind;
  /// Python files found by the walker and allowed by the access check.
  uint64_t files_scanned = 0;
  uint64_t files_parsed = 0;
  /// Always the length of `failed_files`.
  uint64_t files_failed = 0;
  /// Always 0: every scan parses every file.
  uint64_t files_skipped = 0;
  /// Always 0: every scan starts with an empty parser cache.
  uint64_t files_cached = 0;
  /// While the scan runs, the artifacts built; at its end, the rows of the artifacts table.
  uint64_t artifacts_found = 0;
  uint64_t duration_ms = 0;

  /// Counts one artifact built by the scan.
  void record_artifact(const Artifact& artifact) {
    ++artifacts_found;
    ++artifacts_by_kind[std::string(artifact_kind_text(artifact.kind))];
  }
};

}  // namespace tovik::atlas
