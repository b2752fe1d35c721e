// The one-line text form of a log event: dim timestamp, coloured level, the open scopes, the
// target and the fields, with ANSI codes always on. Kept apart from the sink so the exact bytes
// can be built and checked without a clock or a file descriptor.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/logging.h"

namespace tovik::core::log::format {

/// `2026-12-09T15:04:05.123456Z` for `time` (UTC).
std::string timestamp(const timespec& time);
/// The current time as `timestamp` writes it, or "<unknown time>" when the clock fails.
std::string timestamp_now();

/// The fields as an event or a scope shows them: single spaces between them, "message" fields as
/// their bare value, other names in italic with a dim "=", fields named "log.*" left out.
void append_fields(std::string& out, std::initializer_list<Field> fields, bool first);

/// One scope's part of an event line: the bold name, the fields in bold braces when there are
/// any, and a dim ":".
std::string scope_segment(std::string_view name, std::initializer_list<Field> fields);

/// The whole line without its line feed. `scopes` is the concatenated scope segments, outermost
/// first (empty when none is open).
std::string event_line(std::string_view time_text, Level level, std::string_view scopes, std::string_view target,
                       std::string_view message, std::initializer_list<Field> fields);

/// `text` with every ANSI escape sequence ("ESC[...m") removed.
std::string strip_ansi(std::string_view text);

}  // namespace tovik::core::log::format
