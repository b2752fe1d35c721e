// Engine construction: canonical root, configuration, the `.tovik` folder and the index database.
// Everything opened before a failing step is released by the destructors on the way out.
#include "atlas/engine/vurav.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/file_read.h"
#include "core/text.h"

namespace tovik::atlas {
namespace {

using core::AtlasError;
using core::log::Level;

// The C library reads a path only up to its first NUL byte, so such a path would silently name
// another file or folder; it is refused with the text the system gives it everywhere else.
constexpr std::string_view kNulInPath = core::kNulInFileName;

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Whether `path` is `folder` or lies below it, component by component (both without "." or "..").
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  return p.starts_with(f) && (p.size() == f.size() || p[f.size()] == '/');
}

}  // namespace

std::filesystem::path Vurav::database_path(const std::filesystem::path& project_root,
                                           const core::ProjectConfig& config) {
  return project_root / kTovikDirName / config.atlas.db_filename;
}

std::filesystem::path Vurav::db_path() const { return database_path(project_root_, config_); }

std::expected<Vurav, AtlasError> Vurav::open(const std::filesystem::path& project_root) {
  core::log::Scope scope(kEngineLogTarget, "new", {{"project", core::log::display(core::path_text(project_root))}});

  constexpr std::string_view kResolveFailed = "Failed to resolve project root: ";
  if (has_nul(project_root)) {
    return std::unexpected(core::atlas_errors::WalkError{project_root, fmt::format("{}{}", kResolveFailed, kNulInPath)});
  }
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(project_root, ec);
  if (ec) {
    return std::unexpected(core::atlas_errors::WalkError{
        project_root, fmt::format("{}{}", kResolveFailed, core::IoError::from_error_code(ec).to_string())});
  }

  core::ProjectConfig config = core::load_project_config(root / kTovikDirName / core::kConfigFileName, root);
  const std::filesystem::path db_path = database_path(root, config);

  constexpr std::string_view kCreateFailed = "Failed to create .tovik directory: ";
  if (has_nul(db_path.parent_path())) {
    return std::unexpected(AtlasError::database("create_dir", fmt::format("{}{}", kCreateFailed, kNulInPath)));
  }
  std::filesystem::create_directories(db_path.parent_path(), ec);
  if (ec) {
    return std::unexpected(AtlasError::database(
        "create_dir", fmt::format("{}{}", kCreateFailed, core::IoError::from_error_code(ec).to_string())));
  }

  // The configuration keeps the name below `.tovik/`; a folder on the way that is a symbolic link
  // (`.tovik` itself included) must not carry the index, and what it names, elsewhere.
  const std::filesystem::path tovik_dir = root / kTovikDirName;
  const std::filesystem::path real_parent = std::filesystem::canonical(db_path.parent_path(), ec);
  if (ec || !is_within(real_parent, tovik_dir)) {
    return std::unexpected(AtlasError::database(
        "open", fmt::format("the index database must stay inside {}: {}", core::path_text(tovik_dir),
                            core::path_text(ec ? db_path.parent_path() : real_parent))));
  }

  auto repository = storage::Repository::open(db_path);
  if (!repository) return std::unexpected(std::move(repository.error()));

  TOVIK_EVENT(Level::Info, kEngineLogTarget, "Vurav initialized",
              {"db_path", core::log::display(core::path_text(db_path))});
  return Vurav(std::move(root), std::move(config), std::move(*repository));
}

}  // namespace tovik::atlas
