// What a staleness check that cannot rescan compares: the project's files, walked as the scan walks
// them, against the content hashes the last scan stored. A file counts as read as stored only when
// its content hash is the stored one, or when its whole status is one this engine already found
// with that hash. The first file whose content may differ from what the index describes makes the
// index stale; with none, the index answers as a rescan would.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atlas/scan/staleness.h"
#include "core/atlas_error.h"
#include "core/text_hash.h"

namespace tovik::atlas {

/// A file that a rescan would read differently from the last scan.
struct ChangedFile {
  enum class How : uint8_t {
    /// Walked now, but the index has no content hash for it (new since the last scan).
    NotIndexed,
    /// Its content hash differs from the stored one.
    Changed,
    /// Read by the last scan, not walked now (deleted, renamed, refused or no regular file).
    Removed,
    /// The last scan read it, but it cannot be read now (`reason` says why).
    Unreadable,
  };

  /// Relative to the project root, as the artifacts name it.
  std::string path;
  How how = How::Changed;
  /// For `Unreadable`: the system's or the access check's reason.
  std::string reason;
};

/// What the comparison found, and how many files it read to find it.
struct FileComparison {
  std::optional<ChangedFile> changed;
  /// The index holds artifacts but no content hash at all: it was written before files were
  /// hashed, and nothing can be compared with it.
  bool unhashed_index = false;
  uint64_t files_hashed = 0;
};

/// A file time as the kernel keeps it, seconds and nanoseconds apart (any year, before the epoch too).
struct StatusTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;

  static StatusTime of(const struct timespec& at) { return {static_cast<int64_t>(at.tv_sec), at.tv_nsec}; }
  auto operator<=>(const StatusTime&) const = default;
};

/// The status of a file that tells, as git's index does, that its content is what it was when
/// hashed: a write moves the change time, which nothing can set back.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  StatusTime modified;
  StatusTime changed;
  /// For a file reached through a link, the link's own device, inode and change time: pointed
  /// elsewhere, it leads to other content.
  dev_t link_device = 0;
  ino_t link_inode = 0;
  StatusTime link_changed;

  static FileIdentity of(const EntryStatus& status);
  bool operator==(const FileIdentity&) const = default;
};

/// A content hash the comparison computed, with the status the file had when it was read.
struct HashedFile {
  FileIdentity identity;
  std::string hash;
};

/// A file the index stores a content hash for, with what the comparison found of it.
struct KnownFile {
  std::string stored_hash;
  /// The status the file had when the comparison hashed it, and that hash; kept only for a
  /// settled status (see `FileSystemTimes`).
  std::optional<HashedFile> checked;
  /// The last match of the walked files that named this path (see `Vurav::match_stored_paths`).
  uint64_t met_in = 0;
  /// In that match, the walk position of the last file that named this path. Two walked names may
  /// read as one path (invalid UTF-8 shown as U+FFFD); a scan stores one row a path, that of the
  /// last such file it walked, so that file alone stands for the path.
  size_t last_named_by = 0;
};

/// The files the index stores a content hash for, by relative path.
using KnownFiles = core::TextMap<KnownFile>;

/// How far the clock of each file system is known to have come before the comparison read any
/// file: the scan's stored start stamp on the index folder's file system, and the newest change
/// time among the statuses the walk read. A change time is always set by the file system's clock
/// when the change is made, so a write after the comparison read a file dated before such a time
/// dates the file after it, and its status moves. A file whose change times all lie before the time
/// reached on their file system is settled: a status found again unchanged stands for the content
/// hashed. A file dated at that time or later is not (a write in the same tick of that clock could
/// leave every field of its status as it was), and is read again at the next comparison.
class FileSystemTimes {
 public:
  /// The file system of `device` had reached `time`.
  void reached(dev_t device, FileTime time);
  /// The change times of an entry's status (a link's own and its target's), each on its device.
  void saw(const EntryStatus& status);
  /// Whether every change time of `status` lies before the time reached on its file system.
  bool settled(const EntryStatus& status) const;

 private:
  bool settled(const struct stat& st) const;
  // One entry per device; a project spans few.
  std::vector<std::pair<dev_t, FileTime>> reached_;
};

/// The `Database` error of a query on a stale index that cannot be written: "the index '<db>' is
/// read-only and stale: '<file>' changed since the last scan" (or "is not in the index", "was
/// removed since the last scan", "cannot be read: <reason>").
core::AtlasError read_only_stale_error(const std::filesystem::path& db_path, const ChangedFile& file);
/// The `Database` error of a query on an index that cannot be written and holds no completed scan:
/// "the index '<db>' is read-only and has no completed scan".
core::AtlasError read_only_unscanned_error(const std::filesystem::path& db_path);
/// The `Database` error of a query on a stale index that cannot be written and stores no content
/// hashes: "the index '<db>' is read-only and was written before files were hashed: ...".
core::AtlasError read_only_unhashed_error(const std::filesystem::path& db_path);

}  // namespace tovik::atlas
