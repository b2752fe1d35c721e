// The text of a window of lines of one file, bounded in bytes: the body of a span read once the
// range and the access check have passed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/atlas_error.h"
#include "core/file_read.h"

namespace tovik::atlas::spans {

/// Lines `line_start`..`line_end` (1-based, inclusive) of the file open at `fd`, each followed by
/// "\n", stopping before the line whose addition would pass `max_bytes`. Lines before the window
/// are passed over unread by the UTF-8 check; a line inside it that is not UTF-8 fails, and so
/// does an empty result. Errors are `ParseError` naming `path`, the
/// file's name as the caller asked it.
std::expected<std::string, core::AtlasError> read_line_window(core::UniqueFd fd, const std::filesystem::path& path,
                                                              uint64_t line_start, uint64_t line_end,
                                                              uint64_t max_bytes);

}  // namespace tovik::atlas::spans
