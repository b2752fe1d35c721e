// The text of a window of lines of one file, bounded in bytes: the body of a span read once the
// range and the access check have passed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/atlas_error.h"

namespace tovik::atlas::spans {

/// Lines `line_start`..`line_end` (1-based, inclusive) of `path`, each followed by "\n", stopping
/// before the line whose addition would pass `max_bytes`. Lines before the window are passed over
/// unread by the UTF-8 check; a line inside it that is not UTF-8 fails, as does an empty result.
/// Errors: `Io` when the file cannot be opened, `ParseError` (path = `path`) otherwise.
std::expected<std::string, core::AtlasError> read_line_window(const std::filesystem::path& path, uint64_t line_start,
                                                              uint64_t line_end, uint64_t max_bytes);

}  // namespace tovik::atlas::spans
