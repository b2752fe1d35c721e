// The evidence of one capsule as it is collected: the groups of scored spans, the set of span
// keys that keeps any span out of a group it is already in, and the unresolved references. The
// steps that read the endpoint's own record (handler, dependencies, schemas) and the project's
// middleware live here; the call-graph walks are in capsule_call_walk.h.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/fastapi/capsule_candidates.h"
#include "atlas/fastapi/truth_capsule.h"

namespace tovik::atlas::fastapi {

/// Span kinds, evidence tags and unresolved-edge kinds of the groups.
inline constexpr std::string_view kHandlerSpan = "handler";
inline constexpr std::string_view kDependencySpan = "dependency";
inline constexpr std::string_view kMiddlewareSpan = "middleware";
inline constexpr std::string_view kExceptionSpan = "exception";
inline constexpr std::string_view kModelSpan = "model";
inline constexpr std::string_view kCallSliceSpan = "call_slice";
inline constexpr std::string_view kDefinitionEvidence = "ast:def";
inline constexpr std::string_view kDependsEvidence = "ast:depends";
inline constexpr std::string_view kMiddlewareEvidence = "ast:middleware";
inline constexpr std::string_view kCallsEvidence = "graph:calls";
inline constexpr std::string_view kDependencyEdge = "dependency_edge";
inline constexpr std::string_view kSchemaEdge = "schema_edge";
inline constexpr std::string_view kExceptionEdge = "exception_edge";
inline constexpr std::string_view kCallEdge = "call_edge";
/// Counted as structural in strict mode though no step records it.
inline constexpr std::string_view kRouterOriginEdge = "router_origin";
inline constexpr std::string_view kMiddlewareTag = "fastapi_middleware";

/// The item a group gets from `artifact`: its file and lines, `kind`, its qualified name as
/// symbol, its hash, no snippet, one evidence tag.
CapsuleItem item_from_artifact(const Artifact& artifact, std::string_view kind, std::string_view evidence,
                               float score);

/// `constant` divided by `divisor` in single precision, as every position and depth score is.
float divided_score(float constant, uint64_t divisor);

class EvidenceSet {
 public:
  /// Appends `item` to `group` unless a span with the same file, kind, lines and symbol is
  /// already in the capsule; true when appended.
  bool add(std::vector<CapsuleItem>& group, CapsuleItem item);
  void add_unresolved(std::string_view kind, std::string detail);
  /// Unresolved dependency, schema and router-origin edges.
  uint64_t structural_edge_count() const;

  CapsuleGroups groups;
  std::vector<UnresolvedEdge> unresolved;

 private:
  using SpanKey = std::tuple<std::string, std::string, uint64_t, uint64_t, std::optional<std::string>>;
  std::set<SpanKey> keys_;
};

/// The handler item of `endpoint`.
void collect_handler(const Artifact& endpoint, EvidenceSet& evidence);

/// The first `max_depth` entries of the endpoint's dependency chain, resolved in `index` (over
/// every artifact); each at 0.9 / its position, or a dependency edge.
void collect_dependencies(const Artifact& endpoint, uint64_t max_depth, const CandidateIndex& index,
                          EvidenceSet& evidence);

/// The endpoint's request and response models, each name once, resolved in `models` (over the
/// model artifacts); each at 0.8 / its position, or a schema edge.
void collect_schemas(const Artifact& endpoint, const CandidateIndex& models, EvidenceSet& evidence);

/// Every artifact tagged as middleware (`middleware`, in index order), at 0.6.
void collect_middleware(std::span<const Artifact* const> middleware, EvidenceSet& evidence);

}  // namespace tovik::atlas::fastapi
