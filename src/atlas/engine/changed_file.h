// What a staleness check that cannot rescan compares: the project's files, walked as the scan walks
// them, against the content hashes the last scan stored. The first file whose content may differ
// from what the index describes makes the index stale; with none, the index answers as a rescan
// would.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "atlas/scan/staleness.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

/// A file that a rescan would read differently from the last scan.
struct ChangedFile {
  enum class How : uint8_t {
    /// Walked now, but the index has no content hash for it (new, or indexed by an older build).
    NotIndexed,
    /// Changed since the last scan read it by its times, and its content hash differs.
    Changed,
    /// Read by the last scan, not walked now (deleted, renamed, refused or no regular file).
    Removed,
  };

  /// Relative to the project root, as the artifacts name it.
  std::string path;
  How how = How::Changed;
};

/// What the comparison found, and how many files it read to find it.
struct FileComparison {
  std::optional<ChangedFile> changed;
  uint64_t files_hashed = 0;
};

/// The status of a file that tells, as git's index does, that its content is what it was when
/// hashed: a write moves the change time, which nothing can set back.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  /// For a file reached through a link, the link's own inode and change time: pointed elsewhere, it
  /// leads to other content.
  ino_t link_inode = 0;
  int64_t link_changed_ns = 0;

  static FileIdentity of(const EntryStatus& status);
  bool operator==(const FileIdentity&) const = default;
};

/// A content hash the comparison computed, with the status the file had when it was read.
struct HashedFile {
  FileIdentity identity;
  std::string hash;
};

/// The `Database` error of a query on a stale index that cannot be written: "the index '<db>' is
/// read-only and stale: '<file>' changed since the last scan" (or "is not in the index", "was
/// removed since the last scan").
core::AtlasError read_only_stale_error(const std::filesystem::path& db_path, const ChangedFile& file);
/// The `Database` error of a query on an index that cannot be written and holds no completed scan:
/// "the index '<db>' is read-only and has no completed scan".
core::AtlasError read_only_unscanned_error(const std::filesystem::path& db_path);

}  // namespace tovik::atlas
