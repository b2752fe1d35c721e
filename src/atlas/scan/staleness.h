// What the staleness check compares: the stored newest modification time against a quick walk of
// the project's `.py` files. The probe keeps its own list of skipped directory names, so it needs
// neither the ignore files nor the configuration and stays cheap enough to run before every query.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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

/// Newest modification time (whole Unix seconds) of the `.py` entries below `root`, or the first
/// one found above `threshold`; 0 when none was examined. With a `budget` the walk stops once that
/// much time has passed and answers with what it has seen so far.
uint64_t probe_latest_mtime(const std::filesystem::path& root, uint64_t threshold,
                            std::optional<std::chrono::nanoseconds> budget = kProbeBudget);

/// The whole Unix seconds of `clock` (CLOCK_REALTIME, or CLOCK_REALTIME_COARSE, the clock the
/// kernel dates writes with); 0 before the epoch.
uint64_t whole_seconds(clockid_t clock);

/// The newest time a scan may record as read, given the newest modification time it saw and the
/// clock's whole seconds when it began and when it ended. A second that had not ended when the
/// scan began can still receive writes dated with it, after the scan read the file: such a time
/// is recorded as the second before the scan began, so that those writes count as newer at the
/// next check. A time later than the scan's end (a file dated in the future) is kept as it is.
uint64_t recordable_mtime(uint64_t newest_mtime, uint64_t started_second, uint64_t ended_second);

}  // namespace tovik::atlas
