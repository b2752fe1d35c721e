// Reading a whole file as UTF-8 text, for the policy file and for files whose imports are
// checked. Errors come back as the text the caller shows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/file_read.h"

namespace tovik::firewall {

inline constexpr std::string_view kNotUtf8Message = core::kNotUtf8Text;

/// The file's content, or the reason it cannot be had: the system's error text
/// ("No such file or directory (os error 2)"), "not a regular file" (a FIFO, socket or device),
/// kNotUtf8Message, or core::kNulInFileName for a path that the system would otherwise cut short
/// at the NUL and so read another file.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace tovik::firewall
