// The kept import graph, the check that it still matches the index, and the engine's accessor.
#include "atlas/engine/import_graph_cache.h"

#include "atlas/engine/vurav.h"

namespace tovik::atlas {

std::expected<std::shared_ptr<const ImportGraph>, core::AtlasError> ImportGraphCache::get(
    storage::Repository& repository) {
  std::optional<storage::ChangeStamp> now = repository.change_stamp();
  if (graph_ && now && stamp_ == now) return graph_;
  stamp_.reset();
  graph_.reset();
  auto loaded = ImportGraph::load(repository);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto graph = std::make_shared<const ImportGraph>(std::move(*loaded));
  // The load writes nothing, so the stamp read before it still describes what was read.
  if (now) {
    stamp_ = now;
    graph_ = graph;
  }
  return graph;
}

std::expected<std::shared_ptr<const ImportGraph>, core::AtlasError> Vurav::import_graph() {
  return import_graph_cache_.get(repository_);
}

}  // namespace tovik::atlas
