// CallGraphCache: the engine's call graph, kept while the index is unchanged (see StampedCache),
// so the span search and the analyses that read the call graph do not reload the whole `calls`
// table on every request. Use it through the engine: `auto graph = engine.call_graph();`.
#pragma once

#include "atlas/engine/stamped_cache.h"
#include "atlas/graph/call_graph.h"

namespace tovik::atlas {

using CallGraphCache = StampedCache<CallGraph, &CallGraph::load>;

}  // namespace tovik::atlas
