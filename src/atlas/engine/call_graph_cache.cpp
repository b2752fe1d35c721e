// The kept call graph, the check that it still matches the index, and the engine's accessor.
#include "atlas/engine/call_graph_cache.h"

#include "atlas/engine/vurav.h"

namespace tovik::atlas {

std::expected<std::shared_ptr<const CallGraph>, core::AtlasError> CallGraphCache::get(
    storage::Repository& repository) {
  std::optional<storage::ChangeStamp> now = repository.change_stamp();
  if (graph_ && now && stamp_ == now) return graph_;
  clear();
  auto loaded = CallGraph::load(repository);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto graph = std::make_shared<const CallGraph>(std::move(*loaded));
  // The load itself writes nothing, so the stamp read before it still describes what was read.
  if (now) {
    stamp_ = now;
    graph_ = graph;
  }
  return graph;
}

void CallGraphCache::clear() {
  stamp_.reset();
  graph_.reset();
}

std::expected<std::shared_ptr<const CallGraph>, core::AtlasError> Vurav::call_graph() {
  return call_graph_cache_.get(repository_);
}

}  // namespace tovik::atlas
