// build_truth_capsule: from the index's artifacts and call graph to the capsule of one endpoint.
// It resolves the request, collects the evidence step by step, applies strict mode and
// assembles the record; it reads nothing from disk and leaves `stats.elapsed_ms` to its caller.
#pragma once

#include <expected>

#include "atlas/records/artifact.h"
#include "atlas/graph/call_graph.h"
#include "atlas/fastapi/capsule_lookup.h"
#include "atlas/fastapi/truth_capsule.h"
#include "core/atlas_error.h"

namespace tovik::atlas::fastapi {

/// `lookup` is built over every artifact of the index in index order (by file path, then start
/// line). Errors: the AtlasUnavailable refusals of the request and, in strict mode, of unresolved
/// dependencies or schemas.
std::expected<TruthCapsule, core::AtlasError> build_truth_capsule(const CapsuleLookup& lookup, const CallGraph& graph,
                                                                  const TruthCapsuleRequest& request);

}  // namespace tovik::atlas::fastapi
