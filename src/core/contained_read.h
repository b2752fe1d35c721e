// Reading a file of a project that must not lead out of it: `.tovik/config.toml` and the
// firewall's `.tovik/firewall.yaml` are named by the project, and a checked-out project can make
// them links to any file of the user's. The file is looked up below the project folder by the
// kernel, links included, and a lookup that would leave the folder fails.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::core {

/// The error text of a file whose name leads out of the folder it must stay in.
inline constexpr std::string_view kLeavesFolder = "the file lies outside the project folder";

/// The whole content of `relative` (a relative path) below `folder`, as UTF-8 text, or the text
/// of why it cannot be had: the I/O error's text, `kNotUtf8Text`, `kLeavesFolder`, or "not a
/// regular file" (a folder gives the system's "Is a directory"). Opened without waiting.
std::expected<std::string, std::string> read_utf8_below(const std::filesystem::path& folder,
                                                         const std::filesystem::path& relative);

}  // namespace tovik::core
