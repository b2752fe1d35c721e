// The file system's own time, as it dates the files it holds. A file system may date writes in
// two-second steps (FAT) or by a server's clock (NFS, SMB, a container's bind mount), so the local
// clock cannot tell which writes came after a given moment; a file made there and read back can.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "atlas/scan/staleness.h"

namespace tovik::atlas {

/// How long a scan waits at most for the file system's time to move on (see `file_system_time`):
/// a few ticks of the clock a local file system dates files with.
inline constexpr std::chrono::milliseconds kMoveOnWithin{20};

/// How the names of the files `file_system_time` makes where the file system has no unnamed files
/// begin: the prefix, the maker's process id, "-", then text of its own.
inline constexpr std::string_view kStampNamePrefix = ".scan-stamp-";

/// The modification time the file system gives a file created and touched now in the folder open
/// as `folder`. The file is an unnamed one (`O_TMPFILE`) where the file system offers them, so
/// that it goes with its descriptor however the process ends. Elsewhere it has a name of its own
/// (`kStampNamePrefix`, process id, a clock reading, an attempt number), is created exclusively,
/// so that two callers never read each other's, and is removed at once; a process killed in
/// between leaves the name behind for `remove_stamps_of_ended_processes`.
/// With `move_on_within`, the file is touched again until the file system dates it later than at
/// first, for at most that long, and the later time is the answer: the file system dates every
/// write by one clock, so any file dated before that time was written before it, even one written
/// just before the call in the same tick of that clock. A first time on a whole second is the
/// answer at once (a file system dating in whole seconds or coarser would not move on in time).
/// None when no such file can be made or read.
std::optional<FileTime> file_system_time(int folder, std::chrono::nanoseconds move_on_within = {});

/// Removes from the folder open as `folder` the named files of `file_system_time` whose maker is
/// no longer running. A process of another PID namespace sharing the folder may look ended; its
/// file is then removed while in use, which costs it nothing: it reads the time from its open
/// descriptor and its own removal finds nothing to remove. Best effort: what cannot be listed or
/// removed is left.
void remove_stamps_of_ended_processes(int folder);

}  // namespace tovik::atlas
