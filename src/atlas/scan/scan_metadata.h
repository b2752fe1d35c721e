// The staleness metadata a scan leaves behind for the staleness check: the newest modification
// time it counts as read, the file system's time when it began, the git commit and the folder it
// indexed, as rows of the `metadata` table. All are taken before the scan reads its files and
// written in the same transaction as its rows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "atlas/scan/staleness.h"
#include "atlas/storage/repository.h"
#include "core/atlas_error.h"

namespace tovik::atlas::scan {

/// Newest `.py` modification time at the last scan, decimal Unix seconds ("0" when none).
inline constexpr std::string_view kMetaLatestMtime = "last_known_latest_mtime";
/// The file system's time when the last scan began, with nanoseconds ("1765620000.250000000"). It
/// refines only the second after `last_known_latest_mtime`, and only when it falls in that second:
/// there, files dated before it were read. A reader that does not know the key rescans instead.
inline constexpr std::string_view kMetaScanStartStamp = "last_scan_start_stamp";
/// git HEAD at the last scan that could ask git; empty or absent otherwise.
inline constexpr std::string_view kMetaGitCommit = "last_git_commit";
/// The project root folder the last scan indexed, by identity rather than by path: its device and
/// inode in decimal ("2049:1835011"), empty when its status could not be read. A copy of the project
/// made with its index (`cp -a`, `tar x`) holds another folder's rows and times; a folder moved by
/// `mv` or seen through a bind mount is the same folder and keeps them.
inline constexpr std::string_view kMetaScannedFolder = "scanned_folder";

/// The identity `kMetaScannedFolder` stores for the folder `root` names now; none when its status
/// cannot be read.
std::optional<std::string> folder_identity(const std::filesystem::path& root);

/// Which folder the last scan stored in `repository` indexed, against the folder `root` names now.
enum class ScannedFolder {
  /// That very folder.
  This,
  /// Another one, or one that cannot be told now (the root's status cannot be read).
  Another,
  /// None is recorded: an index written before identities were, or by a scan that could not read
  /// the root's status.
  Unrecorded,
};

/// What the stored identity says of `root`; none where it cannot be read, which counts as no
/// reason to scan, like the other unreadable metadata.
std::optional<ScannedFolder> scanned_folder(storage::Repository& repository, const std::filesystem::path& root);

/// Stores `newest_mtime`, the scan's `start_stamp`, the identity of the `scanned_folder` (empty
/// when none) and, when git told one, the scanned `commit` (otherwise the stored commit keeps its
/// previous value).
std::expected<void, core::AtlasError> save_staleness_metadata(storage::Repository& repository, uint64_t newest_mtime,
                                                              FileTime start_stamp,
                                                              const std::optional<std::string>& scanned_folder,
                                                              const std::optional<std::string>& commit);

/// What the last scan counts as read, from the stored metadata and the device of the index folder
/// the stamp was taken in; unreadable values count as none.
ReadHorizon stored_read_horizon(storage::Repository& repository);

}  // namespace tovik::atlas::scan
