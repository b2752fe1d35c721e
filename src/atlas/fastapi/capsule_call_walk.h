// The capsule's two walks over the call graph from the endpoint's handler: the exception walk
// (callees whose names say they are exception handlers) and the call slice (every indexed
// function the handler reaches). Both are breadth-first, bounded by a depth and by a number of
// nodes, so they end on cyclic and very large graphs alike.
#pragma once

#include <cstdint>
#include <string_view>

#include "atlas/records/artifact.h"
#include "atlas/graph/call_graph.h"
#include "atlas/fastapi/capsule_candidates.h"
#include "atlas/fastapi/capsule_evidence.h"

namespace tovik::atlas::fastapi {

/// The limits of one walk.
struct CallWalkLimits {
  /// Nodes at this depth or deeper are not expanded (the handler has depth 0).
  uint64_t max_depth = 0;
  /// Nodes each walk may take before it stops.
  uint64_t max_nodes = 0;
};

/// The artifact a name written at a call site refers to: the exact qualified name; else for a
/// dotted name the closest artifact whose qualified name ends with it; else the closest one with
/// that symbol name. Null when none.
const Artifact* resolve_called_name(const CandidateIndex& index, std::string_view reference_module,
                                    std::string_view name);

/// Runs the exception walk, then the call-slice walk, from `endpoint` (neither when a limit is
/// 0), adding to the groups `exceptions` and `call_slice` and to the unresolved edges. `index`
/// covers every artifact. Callees are taken in the graph's order for their caller, which is the
/// order of the calls in the source, so results repeat from one call to the next.
void collect_call_walks(const Artifact& endpoint, const CallGraph& graph, const CandidateIndex& index,
                        CallWalkLimits limits, EvidenceSet& evidence);

}  // namespace tovik::atlas::fastapi
