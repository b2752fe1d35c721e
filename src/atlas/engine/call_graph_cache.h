// CallGraphCache: the engine's call graph, loaded from the index once and kept between queries for
// as long as the index holds the same rows, so the span search and the analyses that read the call
// graph do not reload the whole `calls` table on every request.
//
// The graph is kept together with the index's change stamp at load time (`ChangeStamp`: another
// connection's commit, a schema change or any row this connection wrote, even one rolled back,
// moves it); a stamp that differs, or one that cannot be read, means a fresh load. A failed load
// keeps nothing and returns the load's error, exactly as a direct `CallGraph::load` would.
//
// Use it through the engine: `auto graph = engine.call_graph(); if (!graph) return its error;`
// then read `**graph`. The graph is shared and immutable: a caller may hold it past the next
// query, which loads a new one when the index changed and leaves the held graph as it was.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "atlas/graph/call_graph.h"
#include "atlas/storage/repository.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

class CallGraphCache {
 public:
  /// The graph of `repository`'s `calls` table as it is now: the kept one while the change stamp
  /// is unchanged, otherwise a fresh load (kept when the stamp could be read).
  std::expected<std::shared_ptr<const CallGraph>, core::AtlasError> get(storage::Repository& repository);

  /// Drops the kept graph; the next `get` loads.
  void clear();

 private:
  std::optional<storage::ChangeStamp> stamp_;
  std::shared_ptr<const CallGraph> graph_;
};

}  // namespace tovik::atlas
