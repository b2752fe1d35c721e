// The one gate between the project's files and everything the engine reads or returns about them:
// a path is readable only when it resolves inside the project root and the `security` settings
// (denied directories, extensions and file patterns, strict mode) let it through.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/config.h"

namespace tovik::atlas::walk {

/// Log target of the check's events (it speaks for the engine).
inline constexpr std::string_view kAccessLogTarget = "tovik_atlas";

/// Whether the engine may read `path` (absolute, or relative to `project_root`).
///
/// `project_root` must be canonical (absolute, symbolic links resolved), as the engine keeps it.
/// The path is resolved first, following symbolic links as far as it exists and lexically beyond;
/// a result outside `project_root` is denied. The rules then judge the resolved path relative to
/// the root, so neither ".." nor a link can borrow the look of an allowed file. Never fails: a
/// path that cannot be resolved, or a `denied_file_patterns` entry that does not compile, denies
/// (the latter with a WARN event).
bool is_file_allowed(const std::filesystem::path& project_root, const core::SecurityConfig& security,
                     const std::filesystem::path& path);

/// Whether the `security` rules let through `relative`: a path below the project root, as bytes,
/// made only of plain names ("/"-separated, none empty, "." or ".."). Emits the WARN of a
/// `denied_file_patterns` entry that does not compile when the path reaches it.
bool rules_allow(const core::SecurityConfig& security, std::string_view relative);

/// `path` with `root` and the "/" after it removed, when `path` lies below `root` component by
/// component (the empty text for `root` itself); both absolute and without "." or "..".
std::optional<std::string_view> relative_below(std::string_view root, std::string_view path);

}  // namespace tovik::atlas::walk
