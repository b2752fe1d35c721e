// What the staleness check compares: the stored newest modification time against a quick walk of
// the project's `.py` files. The probe keeps its own list of skipped directory names, so it needs
// neither the ignore files nor the configuration and stays cheap enough to run before every query.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::atlas {

/// The log target of the staleness check's events, the probe's and the decision's alike.
inline constexpr std::string_view kStalenessLogTarget = "tovik_atlas::staleness";
/// An index whose last completed scan is older than this is rescanned.
inline constexpr uint64_t kMaxIndexAgeSeconds = 3600;
/// The probe stops walking once this much monotonic time has passed.
inline constexpr std::chrono::milliseconds kProbeBudget{50};

/// Whether the probe leaves an entry of this name (below the root) alone: a fixed list of tool and
/// environment directories, every name beginning with "tovik-" and every name ending in ".egg-info".
bool is_probe_skip_name(std::string_view name);

/// The stored `last_known_latest_mtime`: an optional "+" and one or more ASCII digits fitting in
/// 64 bits; any other text counts as 0.
uint64_t parse_known_mtime(std::string_view text);

/// A time as the file system dates files: whole Unix seconds and the nanoseconds within the second.
struct FileTime {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;

  auto operator<=>(const FileTime&) const = default;
};

/// The time `at` as a `FileTime`; none before the epoch or out of range.
std::optional<FileTime> file_time(const struct timespec& at);

/// When the file of status `st` last changed, as far as its times tell: the later of its
/// modification time and its status-change time. A save by rename leaves the modification time at
/// the write of the temporary file, and a copy that keeps times (`cp -p`, `tar x`, `rsync -a`,
/// `shutil.copy2`) sets it in the past; the kernel sets the change time to the moment of the rename
/// or the copy in either case, and nothing can set it back. None when neither time is readable.
std::optional<FileTime> change_time(const struct stat& st);

/// What one directory entry's status calls tell the check: where the entry leads (`target`, links
/// followed; none for a dangling link) and, for a link, the link's own status (`link`). A file
/// reached through a link changes when the link is pointed elsewhere as well as when its target
/// changes: `ln -sfn other.py current.py` makes a new link and renames it over the old one, which
/// leaves both targets' times alone and dates only the link.
struct EntryStatus {
  std::optional<struct stat> target;
  std::optional<struct stat> link;
};

/// The status of the entry `name` of the folder open as `at` (`AT_FDCWD` and a path alike); none
/// when the entry cannot be read. The entry's own status is read first and its target's only for a
/// link, so an entry that is no link costs one call.
std::optional<EntryStatus> entry_status(int at, const char* name);

/// The status of `path` when it leads to a regular file, with a link's own status beside its
/// target's; none for a path that is not there any more, a dangling link, a FIFO, a socket or a
/// device, which a scan counts as gone, like a deleted file.
std::optional<EntryStatus> regular_file_status(const std::filesystem::path& path);

/// When an entry last changed, as far as its times tell: for a link, the later of the link's own
/// change time and its target's (see the `change_time` of a status). None when no time is readable.
std::optional<FileTime> change_time(const EntryStatus& status);

/// A stored stamp: the whole seconds, ".", and exactly nine digits of nanoseconds
/// ("1765620000.250000000"); none for any other text.
std::optional<FileTime> parse_file_time(std::string_view text);
/// The text `parse_file_time` reads.
std::string format_file_time(FileTime time);

/// What the last scan counts as read: every `.py` file changed within `second` or earlier, and, when
/// `stamp` falls in the second after it, those changed in that second before `stamp`. `second` is
/// the stored `last_known_latest_mtime` and decides alone whenever the stamp lies elsewhere, so a
/// stamp left by another scan can only narrow the one second it was taken in.
///
/// The stamp is a time of the file system the index folder lies on (`stamp_device`), with
/// nanoseconds. Within its second, nanoseconds tell only times of a file system that dates as
/// finely by the same clock: a file system that dates in whole seconds dates a write made after
/// the stamp `S.x` as `S.0`, and one that dates coarsely, or by another clock, may date it anywhere
/// in the second. So in the stamp's second a time with no nanoseconds counts as newer, and so does
/// any time of a file on another device than the stamp's (when both are known).
struct ReadHorizon {
  ReadHorizon(uint64_t second, std::optional<FileTime> stamp = std::nullopt,
              std::optional<dev_t> stamp_device = std::nullopt)
      : second(second), stamp(stamp), stamp_device(stamp_device) {}

  /// Whether a file last changed at `changed` (see `change_time`), on `device` when known, may have
  /// changed after the scan read it.
  bool is_newer(FileTime changed, std::optional<dev_t> device = std::nullopt) const;
  /// Whether the entry of `status` may have changed after the scan read it: a link when either its
  /// own time or its target's is newer, each judged on its own device.
  bool is_newer(const EntryStatus& status) const;

  uint64_t second;
  std::optional<FileTime> stamp;
  std::optional<dev_t> stamp_device;
};

/// What the probe saw: the newest change time (see `change_time`) among the entries it examined
/// (zero when none), or the first one newer than the horizon, then with `newer` set.
struct ProbeResult {
  FileTime newest;
  bool newer = false;
};

/// Walks the `.py` entries below `root` for one newer than `known`, stopping at the first. With a
/// `budget` the walk stops once that much time has passed and answers with what it has seen so far.
ProbeResult probe_latest_mtime(const std::filesystem::path& root, const ReadHorizon& known,
                               std::optional<std::chrono::nanoseconds> budget = kProbeBudget);

/// `clock` now; zero before the epoch.
FileTime clock_time(clockid_t clock);
/// The whole Unix seconds of `clock`; 0 before the epoch.
uint64_t whole_seconds(clockid_t clock);

/// The newest second a scan may record as read (`last_known_latest_mtime`), given the newest
/// change time (see `change_time`) it saw and the file system's times when it began (`started`, the stamp the
/// scan stores beside that second) and when it ended (none when that could not be told). A file
/// dated before `started` was read as it is; one dated at or after it may have been written after
/// the scan read it. So a time in the second of `started` or later is recorded as the second
/// before, and the stamp tells the next check which times in that second were read. A time later
/// than the scan's end (a file dated in the future) is recorded as it is. An end on a whole second
/// is what a file system dating in whole seconds gives for any moment of that second: it puts after
/// itself only times of later seconds, so a file dated `S.06` is not taken for one of the future
/// when the index folder's file system dates the end `S.0`.
uint64_t recordable_mtime(FileTime newest, FileTime started, std::optional<FileTime> ended);

}  // namespace tovik::atlas
