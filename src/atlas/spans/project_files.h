// What the file-level span operations share: the compile of a caller's glob and the path of a
// walked file relative to the project root.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/walk/glob.h"
#include "core/atlas_error.h"

namespace tovik::atlas::spans {

/// `pattern` compiled as a glob; a syntax error is `WalkError` for `project_root` with
/// "Invalid glob pattern '{pattern}': {error}".
std::expected<walk::Glob, core::AtlasError> compile_user_glob(const std::filesystem::path& project_root,
                                                                 std::string_view pattern);

/// The bytes of `path` with `project_root` and the separator after it removed from the front, or
/// all of `path` when it does not begin with the root.
std::string relative_to_root(const std::filesystem::path& project_root, const std::filesystem::path& path);

}  // namespace tovik::atlas::spans
