// The file system's own time, as it dates the files it holds. A file system may date writes in
// two-second steps (FAT) or by a server's clock (NFS, SMB, a container's bind mount), so the local
// clock cannot tell which writes came after a given moment; a file made there and read back can.
#pragma once

#include <filesystem>
#include <optional>

#include "atlas/scan/staleness.h"
#include "core/config.h"

namespace tovik::atlas {

/// The modification time the file system gives a file created and touched now in the folder open
/// as `folder`. The file has a name of its own (process id, a clock reading, an attempt number),
/// is created exclusively, so that two callers never read each other's, and is removed at once.
/// None when no such file can be made or read.
std::optional<FileTime> file_system_time(int folder);

/// `file_system_time` in the folder of the index of `root` under `config`, reached as the engine
/// reaches it; none when the folder cannot be opened either.
std::optional<FileTime> index_folder_time(const std::filesystem::path& root, const core::ProjectConfig& config);

}  // namespace tovik::atlas
