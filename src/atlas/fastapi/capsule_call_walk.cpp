// The exception walk and the call-slice walk. Each keeps its own visited set and node counter;
// names are views into the call graph or the artifact list, both of which outlive the walk.
#include "atlas/fastapi/capsule_call_walk.h"

#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/unicode_text.h"

namespace tovik::atlas::fastapi {
namespace {

// Base scores before division by the hop count: a direct callee of the handler gets 0.7 or 0.75,
// one two hops away half of that, 0.35 or 0.375.
constexpr float kExceptionScore = 0.7f;
constexpr float kCallSliceScore = 0.75f;
// Matched against the lowercased full callee name, so "app.errors.Register_Exception_Handler"
// matches while "ExceptionHandler" does not.
constexpr std::string_view kExceptionHandlerMarker = "exception_handler";

using Queue = std::deque<std::pair<std::string_view, uint64_t>>;

void exception_walk(const Artifact& endpoint, const CallGraph& graph, const CandidateIndex& index,
                    CallWalkLimits limits, EvidenceSet& evidence) {
  // Visited holds raw callee names as the graph spells them; the handler is seeded so a call back
  // to it is not taken again.
  std::unordered_set<std::string_view> visited{endpoint.qualified_name};
  Queue queue{{endpoint.qualified_name, 0}};
  uint64_t nodes = 0;
  while (!queue.empty()) {
    const auto [name, depth] = queue.front();
    queue.pop_front();
    // With max_depth 1 only the handler's own callees are examined; nodes at the limit are still
    // counted but never expanded.
    if (depth >= limits.max_depth) continue;
    const float score = divided_score(kExceptionScore, depth + 1);
    for (std::string_view callee : graph.callees_of(name)) {
      // Every newly seen callee counts as a node, handler or not, and reaching `max_nodes` ends
      // the whole walk, not just this level.
      if (!visited.insert(callee).second) continue;
      if (nodes >= limits.max_nodes) return;
      if (core::to_lower_full(callee).find(kExceptionHandlerMarker) != std::string::npos) {
        if (const Artifact* handler = resolve_called_name(index, endpoint.module_path, callee)) {
          evidence.add(evidence.groups.exceptions,
                       item_from_artifact(*handler, kExceptionSpan, kCallsEvidence, score));
          queue.emplace_back(callee, depth + 1);
        } else {
          evidence.add_unresolved(kExceptionEdge, std::string(callee));
        }
      } else {
        // Ordinary callees are queued without evidence so handlers called further down are still
        // found; an unresolved handler name is recorded but not expanded.
        queue.emplace_back(callee, depth + 1);
      }
      ++nodes;
    }
  }
}

void call_slice_walk(const Artifact& endpoint, const CallGraph& graph, const CandidateIndex& index,
                     CallWalkLimits limits, EvidenceSet& evidence) {
  std::unordered_set<std::string_view> visited{endpoint.qualified_name};
  Queue queue{{endpoint.qualified_name, 0}};
  uint64_t nodes = 0;
  while (!queue.empty()) {
    const auto [name, depth] = queue.front();
    queue.pop_front();
    if (depth >= limits.max_depth) continue;
    const float score = divided_score(kCallSliceScore, depth + 1);
    for (std::string_view callee : graph.callees_of(name)) {
      // Resolving before the visited check means two spellings of one function collapse into a
      // single node.
      const Artifact* reached = resolve_called_name(index, endpoint.module_path, callee);
      if (reached == nullptr) {
        // Each unresolved call site adds its own edge and does not count toward `max_nodes`.
        evidence.add_unresolved(kCallEdge, std::string(callee));
        continue;
      }
      if (!visited.insert(reached->qualified_name).second) continue;
      if (nodes >= limits.max_nodes) return;
      ++nodes;
      evidence.add(evidence.groups.call_slice, item_from_artifact(*reached, kCallSliceSpan, kCallsEvidence, score));
      // The queued name is the artifact's qualified name, which the graph is then asked for
      // callees of; it views the artifact list, which outlives the walk.
      queue.emplace_back(reached->qualified_name, depth + 1);
    }
  }
}

}  // namespace

// Exact lookup comes first for every name, unlike dependency names, whose plain forms go straight
// to symbol lookup.
const Artifact* resolve_called_name(const CandidateIndex& index, std::string_view reference_module,
                                    std::string_view name) {
  if (const Artifact* exact = resolve_by_qualified_name(index, name)) return exact;
  if (name.find('.') != std::string_view::npos) return resolve_by_suffix(index, reference_module, name);
  return resolve_by_symbol(index, reference_module, name);
}

void collect_call_walks(const Artifact& endpoint, const CallGraph& graph, const CandidateIndex& index,
                        CallWalkLimits limits, EvidenceSet& evidence) {
  // Repeats the caller's guard so a direct call with a zero limit adds nothing.
  if (limits.max_depth == 0 || limits.max_nodes == 0) return;
  exception_walk(endpoint, graph, index, limits, evidence);
  call_slice_walk(endpoint, graph, index, limits, evidence);
}

}  // namespace tovik::atlas::fastapi
