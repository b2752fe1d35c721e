// Vurav::glob_python_files: the project's allowed Python files whose path relative to the root
// matches a glob, in walk order.
#include "atlas/spans/project_files.h"
#include "atlas/walk/walker.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {
namespace {

using core::log::Level;

// Compiles the pattern against the root, walks the project's Python files, keeps those the engine
// allows, and stops at `limit` matches; any compile or walk error is returned as it is.
std::expected<std::vector<std::string>, core::AtlasError> glob_body(const Vurav& engine, std::string_view pattern,
                                                                   uint64_t limit) {
  std::vector<std::string> paths;
  // A limit of zero returns an empty list before the pattern is compiled, so even an invalid
  // pattern gives no error then.
  if (limit == 0) return paths;
  auto glob = spans::compile_user_glob(engine.project_root(), pattern);
  if (!glob) return std::unexpected(std::move(glob.error()));
  auto files = walk::find_project_python_files(engine.project_root(), engine.config().atlas);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const std::filesystem::path& path : *files) {
    if (!engine.is_file_allowed(path)) continue;
    // The raw relative path is matched, and only the stored copy is made lossy UTF-8 text.
    const std::string relative = spans::relative_to_root(engine.project_root(), path);
    if (!glob->matches(relative)) continue;
    paths.push_back(core::lossy_utf8(relative));
    // With limit 3 and five matching files, the loop stops after the third, so walk order decides
    // which paths are returned.
    if (paths.size() >= limit) break;
  }
  return paths;
}

}  // namespace

std::expected<std::vector<std::string>, core::AtlasError> Vurav::glob_python_files(std::string_view pattern,
                                                                                  uint64_t limit) const {
  core::log::Scope scope(kEngineLogTarget, "glob_python_files", {{"pattern", pattern}, {"limit", limit}});
  auto paths = glob_body(*this, pattern, limit);
  // A failure is logged inside this call's scope and still returned unchanged.
  if (!paths) {
    TOVIK_EVENT(Level::Error, kEngineLogTarget, "", {"error", core::log::display(paths.error().to_string())});
  }
  return paths;
}

}  // namespace tovik::atlas
