// The two direct artifact queries: by name (ranked substring search) and by feature or kind. Both
// bring the index up to date first and drop the artifacts of files the access check refuses.
#include "atlas/engine/vurav.h"
#include "core/logging.h"

namespace tovik::atlas {

namespace {

using core::AtlasError;
using core::log::Level;

// Keeps, in order, the artifacts whose file (joined to the root) the access check allows.
std::vector<Artifact> allowed_only(const Vurav& engine, std::vector<Artifact> artifacts) {
  std::vector<Artifact> kept;
  kept.reserve(artifacts.size());
  for (Artifact& artifact : artifacts) {
    if (engine.is_file_allowed(engine.project_root() / artifact.file_path)) kept.push_back(std::move(artifact));
  }
  return kept;
}

}  // namespace

std::expected<std::vector<Artifact>, AtlasError> Vurav::search(std::string_view query, uint64_t limit) {
  core::log::Scope scope(kEngineLogTarget, "search", {{"query", query}, {"limit", limit}});
  std::vector<Artifact> found;
  auto read = read_where_named([&]() -> std::expected<void, AtlasError> {
    if (auto ok = ensure_indexed(); !ok) return std::unexpected(ok.error());
    TOVIK_EVENT(Level::Debug, kEngineLogTarget, "Searching artifacts", {"query", query}, {"limit", limit});
    auto rows = repository_.search_artifacts(query, limit);
    if (!rows) return std::unexpected(rows.error());
    found = std::move(*rows);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return allowed_only(*this, std::move(found));
}

std::expected<std::vector<Artifact>, AtlasError> Vurav::search_by_feature(std::string_view feature) {
  core::log::Scope scope(kEngineLogTarget, "search_by_feature", {{"feature", feature}});
  std::vector<Artifact> found;
  auto read = read_where_named([&]() -> std::expected<void, AtlasError> {
    if (auto ok = ensure_indexed(); !ok) return std::unexpected(ok.error());
    TOVIK_EVENT(Level::Debug, kEngineLogTarget, "Searching by feature", {"feature", feature});
    auto rows = repository_.artifacts_by_feature(feature);
    if (!rows) return std::unexpected(rows.error());
    found = std::move(*rows);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return allowed_only(*this, std::move(found));
}

}  // namespace tovik::atlas
