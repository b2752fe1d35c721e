// Engine construction: canonical root, configuration, the `.tovik` folder and the index database.
// Everything opened before a failing step is released by the destructors on the way out.
#include "atlas/engine/vurav.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "atlas/engine/index_folder.h"
#include "core/file_read.h"
#include "core/logging.h"
#include "core/path_nul.h"
#include "core/text.h"

namespace tovik::atlas {
namespace {

using core::AtlasError;
using core::log::Level;

}  // namespace

std::filesystem::path Vurav::database_path(const std::filesystem::path& project_root,
                                           const core::ProjectConfig& config) {
  return project_root / kTovikDirName / config.atlas.db_filename;
}

std::filesystem::path Vurav::db_path() const { return database_path(project_root_, config_); }

std::expected<Vurav, AtlasError> Vurav::open(const std::filesystem::path& project_root) {
  core::log::Scope scope(kEngineLogTarget, "new", {{"project", core::log::display(core::path_text(project_root))}});

  constexpr std::string_view kResolveFailed = "Failed to resolve project root: ";
  // A NUL inside the path is refused before `canonical`, because the system calls behind it take
  // NUL-terminated strings and would read a shorter path.
  if (core::holds_nul(project_root.native())) {
    return std::unexpected(
        core::atlas_errors::WalkError{project_root, fmt::format("{}{}", kResolveFailed, core::kNulInFileName)});
  }
  std::error_code ec;
  // The `error_code` overload reports failure without throwing; `canonical` also fails when the
  // path does not exist, so a missing root ends here as a `WalkError`.
  std::filesystem::path root = std::filesystem::canonical(project_root, ec);
  if (ec) {
    return std::unexpected(core::atlas_errors::WalkError{
        project_root, fmt::format("{}{}", kResolveFailed, core::IoError::from_error_code(ec).to_string())});
  }

  // The configuration is read below the resolved root, so a root given through a link finds the
  // same `.tovik` as its target.
  core::ProjectConfig config = core::load_project_config(root / kTovikDirName / core::kConfigFileName, root);
  // This path serves only the messages; the database itself is reached through the folder that
  // `open_index_folder` holds open.
  const std::filesystem::path db_path = database_path(root, config);

  auto location = open_index_folder(root, config.atlas.db_filename, db_path);
  if (!location) return std::unexpected(std::move(location.error()));
  // The repository opens the database inside the folder already judged, not by looking the path up
  // again.
  auto repository = storage::Repository::open(std::move(*location));
  if (!repository) return std::unexpected(std::move(repository.error()));

  TOVIK_EVENT(Level::Info, kEngineLogTarget, "Vurav initialized",
              {"db_path", core::log::display(core::path_text(db_path))});
  return Vurav(std::move(root), std::move(config), std::move(*repository));
}

}  // namespace tovik::atlas
