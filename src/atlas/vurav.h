// Vurav: the code-index engine of one project. It owns the canonical project root, the project's
// configuration and the repository (the open index database). Construction is here; the index
// operations (scan, searches, spans, analyses) are methods defined in their own source files.
#pragma once

#include <expected>
#include <filesystem>

#include "atlas/storage/repository.h"
#include "core/atlas_error.h"
#include "core/config.h"

namespace tovik::atlas {

/// The folder below the project root that holds the index and the configuration files.
inline constexpr const char* kTovikDirName = ".tovik";

class Vurav {
 public:
  /// Resolves `project_root`, reads `.tovik/config.toml` (an unusable file gives the defaults),
  /// creates `.tovik/` and opens the index database there, bringing its schema up to date.
  static std::expected<Vurav, core::AtlasError> open(const std::filesystem::path& project_root);

  Vurav(Vurav&&) noexcept = default;
  Vurav& operator=(Vurav&&) noexcept = default;
  Vurav(const Vurav&) = delete;
  Vurav& operator=(const Vurav&) = delete;

  /// Absolute, with symbolic links resolved and no "." or ".." components.
  const std::filesystem::path& project_root() const { return project_root_; }
  const core::ProjectConfig& config() const { return config_; }
  storage::Repository& repository() { return repository_; }
  const storage::Repository& repository() const { return repository_; }
  /// `<root>/.tovik/<db_filename>`, computed afresh (an absolute `db_filename` stands alone).
  std::filesystem::path db_path() const;

  /// Where the index of `project_root` lives under `config`.
  static std::filesystem::path database_path(const std::filesystem::path& project_root,
                                             const core::ProjectConfig& config);

 private:
  Vurav(std::filesystem::path project_root, core::ProjectConfig config, storage::Repository repository)
      : project_root_(std::move(project_root)), config_(std::move(config)), repository_(std::move(repository)) {}

  std::filesystem::path project_root_;
  core::ProjectConfig config_;
  storage::Repository repository_;
};

}  // namespace tovik::atlas
