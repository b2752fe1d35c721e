// The glob and path helpers of the span operations.
#include "atlas/spans/project_files.h"

#include <fmt/format.h>

namespace tovik::atlas::spans {

std::expected<walk::Glob, core::AtlasError> compile_user_glob(const std::filesystem::path& project_root,
                                                                 std::string_view pattern) {
  auto glob = walk::Glob::compile(pattern);
  if (!glob) {
    return std::unexpected(core::atlas_errors::WalkError{
        project_root, fmt::format("Invalid glob pattern '{}': {}", pattern, glob.error().to_string())});
  }
  return std::move(*glob);
}

std::string relative_to_root(const std::filesystem::path& project_root, const std::filesystem::path& path) {
  const std::string& root = project_root.native();
  const std::string& full = path.native();
  // Matching is by bytes, not by path components. An empty root, or a path outside it, gives the
  // whole path back.
  if (root.empty() || !full.starts_with(root)) return full;
  if (root.back() == '/') return full.substr(root.size());
  if (full.size() == root.size()) return std::string();
  // Rejects a match that is not whole: with root "/a/b", "/a/bc" is returned as it is, while
  // "/a/b/c" gives "c" and "/a/b" itself gives "".
  if (full[root.size()] != '/') return full;
  return full.substr(root.size() + 1);
}

}  // namespace tovik::atlas::spans
