// The capsule's evidence steps over the endpoint's own record and the artifact list.
#include "atlas/fastapi/capsule_evidence.h"

#include <algorithm>
#include <unordered_set>

namespace tovik::atlas::fastapi {
namespace {

// Fixed scores by evidence kind; dependency and schema scores are then divided by their 1-based
// position, so the first dependency gets 0.9 and the third 0.3.
constexpr float kHandlerScore = 1.0f;
constexpr float kDependencyScore = 0.9f;
constexpr float kSchemaScore = 0.8f;
constexpr float kMiddlewareScore = 0.6f;

// Negative line numbers become 0 rather than wrapping to huge unsigned values.
uint64_t line_number(int64_t line) { return line < 0 ? 0 : static_cast<uint64_t>(line); }

// A dependency name as the index can resolve it: dotted names by exact qualified name, then by
// qualified-name suffix; plain names by symbol.
const Artifact* resolve_dependency_name(const CandidateIndex& index, std::string_view reference_module,
                                        std::string_view name) {
  // A plain name is looked up only by symbol, never as an exact qualified name.
  if (name.find('.') == std::string_view::npos) return resolve_by_symbol(index, reference_module, name);
  if (const Artifact* exact = resolve_by_qualified_name(index, name)) return exact;
  return resolve_by_suffix(index, reference_module, name);
}

}  // namespace

// Copies every field it needs, so the item holds no reference to the artifact afterwards.
CapsuleItem item_from_artifact(const Artifact& artifact, std::string_view kind, std::string_view evidence,
                               float score) {
  CapsuleItem item;
  item.span.file_path = artifact.file_path;
  item.span.start_line = line_number(artifact.line_start);
  item.span.end_line = line_number(artifact.line_end);
  item.span.kind = std::string(kind);
  item.span.symbol = artifact.qualified_name;
  item.span.hash = artifact.hash;
  item.evidence.emplace_back(evidence);
  item.score = score;
  return item;
}

// Every caller here passes a divisor of at least 1: a hop count or a 1-based position.
float divided_score(float constant, uint64_t divisor) { return constant / static_cast<float>(divisor); }

bool EvidenceSet::add(std::vector<CapsuleItem>& group, CapsuleItem item) {
  const CapsuleSpan& span = item.span;
  // The key spans all groups, so an artifact reached twice with the same kind keeps only its first
  // item and that item's score; the same artifact under another span kind, such as handler and
  // call slice, appears in both groups.
  if (!keys_.emplace(span.file_path, span.kind, span.start_line, span.end_line, span.symbol).second) return false;
  group.push_back(std::move(item));
  return true;
}

void EvidenceSet::add_unresolved(std::string_view kind, std::string detail) {
  // Unresolved edges are not deduplicated: a name reported twice appears twice.
  unresolved.push_back(UnresolvedEdge{std::string(kind), std::move(detail), std::nullopt});
}

uint64_t EvidenceSet::structural_edge_count() const {
  // Exception and call edges are left out of this count.
  return static_cast<uint64_t>(std::ranges::count_if(unresolved, [](const UnresolvedEdge& edge) {
    return edge.kind == kDependencyEdge || edge.kind == kSchemaEdge || edge.kind == kRouterOriginEdge;
  }));
}

void collect_handler(const Artifact& endpoint, EvidenceSet& evidence) {
  evidence.add(evidence.groups.handler,
               item_from_artifact(endpoint, kHandlerSpan, kDefinitionEvidence, kHandlerScore));
}

void collect_dependencies(const Artifact& endpoint, uint64_t max_depth, const CandidateIndex& index,
                          EvidenceSet& evidence) {
  // With max_depth 2 and a chain of three names only the first two are examined; they score 0.9
  // and 0.45.
  const uint64_t taken = std::min<uint64_t>(max_depth, endpoint.dependency_chain.size());
  for (uint64_t i = 0; i < taken; ++i) {
    const uint64_t position = i + 1;
    std::string display = strip_name_repr(endpoint.dependency_chain[i]);
    // The name is stripped a second time for lookup, while the once-stripped text is what an
    // unresolved edge reports.
    const std::string lookup = strip_name_repr(display);
    if (const Artifact* found = resolve_dependency_name(index, endpoint.module_path, lookup)) {
      evidence.add(evidence.groups.dependencies,
                   item_from_artifact(*found, kDependencySpan, kDependsEvidence,
                                      divided_score(kDependencyScore, position)));
    } else {
      evidence.add_unresolved(kDependencyEdge, std::move(display));
    }
  }
}

void collect_schemas(const Artifact& endpoint, const CandidateIndex& models, EvidenceSet& evidence) {
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> seen;
  // Request models come first, then response models, each name once at its first position: request
  // ["UserIn"] and response ["UserOut", "UserIn"] give UserIn at 0.8 and UserOut at 0.4.
  for (const auto* list : {&endpoint.request_models, &endpoint.response_models}) {
    for (const std::string& name : *list) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }
  if (names.empty()) return;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    // Schemas resolve only against `models`, by exact qualified name, then by symbol with the
    // whole text; a dotted name that is not exact therefore goes to symbol lookup unchanged.
    const Artifact* found = resolve_by_qualified_name(models, name);
    if (found == nullptr) found = resolve_by_symbol(models, endpoint.module_path, name);
    if (found != nullptr) {
      evidence.add(evidence.groups.schemas,
                   item_from_artifact(*found, kModelSpan, kDefinitionEvidence, divided_score(kSchemaScore, i + 1)));
    } else {
      evidence.add_unresolved(kSchemaEdge, std::string(name));
    }
  }
}

void collect_middleware(std::span<const Artifact* const> middleware, EvidenceSet& evidence) {
  // Every middleware artifact is added with one flat score, with no proximity ordering or
  // filtering by endpoint.
  for (const Artifact* artifact : middleware) {
    evidence.add(evidence.groups.middleware,
                 item_from_artifact(*artifact, kMiddlewareSpan, kMiddlewareEvidence, kMiddlewareScore));
  }
}

}  // namespace tovik::atlas::fastapi
