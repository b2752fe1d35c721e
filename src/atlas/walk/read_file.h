// Whole-file reads for the small text files the walk consults (ignore files, git metadata).
// Anything but a readable regular file counts as absent; nothing here throws or blocks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovik::atlas::walk {

/// The bytes of `path` (links followed) when it is a regular file that can be read whole.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace tovik::atlas::walk
