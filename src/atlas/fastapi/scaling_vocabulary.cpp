// The derived values of the scaling findings engine.
#include "atlas/fastapi/scaling_vocabulary.h"

#include <algorithm>

namespace tovik::atlas::fastapi {

using parser::Definition;
using parser::FastapiRole;

// Stores references and a span, so the policy, the graph and the storage behind `defs` must
// outlive this object. `qualified` is filled in the same order as `defs`, which keeps
// `qualified[i]` matching `definitions[i]`.
ScalingInputs::ScalingInputs(const FastapiScalingPolicy& policy_in, std::span<const AnalyzedDefinition> defs,
                             const CallGraph& graph_in)
    : policy(policy_in), definitions(defs), graph(graph_in) {
  qualified.reserve(defs.size());
  for (const AnalyzedDefinition& d : defs) qualified.push_back(qualified_name(d));
}

namespace {
// Turns edge positions into pointers into `graph.edges()`. An empty list returns before `edges()`
// is called, so the edge list is not built when there is nothing to look up. Positions past the
// end are skipped.
std::vector<const CallEdge*> edges_at(const CallGraph& graph, std::span<const size_t> positions) {
  std::vector<const CallEdge*> out;
  if (positions.empty()) return out;
  const std::vector<CallEdge>& edges = graph.edges();
  out.reserve(positions.size());
  for (size_t p : positions) {
    if (p < edges.size()) out.push_back(&edges[p]);
  }
  return out;
}
}  // namespace

// An unknown name gives an empty span from the graph and so an empty result. The positions are
// ascending, so the pointers come out in load order.
std::vector<const CallEdge*> ScalingInputs::outgoing_edges(std::string_view name) const {
  return edges_at(graph, graph.caller_edges(name));
}

std::vector<const CallEdge*> ScalingInputs::incoming_edges(std::string_view name) const {
  return edges_at(graph, graph.callee_edges(name));
}

bool has_role(const Definition& def, FastapiRole role) {
  return std::ranges::find(def.fastapi_roles, role) != def.fastapi_roles.end();
}

bool has_base(const Definition& def, std::string_view base) {
  return std::ranges::find(def.bases, base) != def.bases.end();
}

bool is_endpoint(const Definition& def) { return has_role(def, FastapiRole::Route) || def.has_tag("fastapi_route"); }

// The `>` test skips a bare "router_" tag, which would give an empty name. The returned view
// points into `def.tags`, so it is valid only while `def` lives.
std::optional<std::string_view> router_name(const Definition& def) {
  constexpr std::string_view kPrefix = "router_";
  for (const std::string& tag : def.tags) {
    if (tag.size() > kPrefix.size() && tag.starts_with(kPrefix)) return std::string_view(tag).substr(kPrefix.size());
  }
  return std::nullopt;
}

// The checks run in a fixed order. A definition with both the Route and Middleware roles counts as
// Endpoint, and one with Middleware and Startup counts as Middleware.
ScopeKind function_scope(const Definition& def) {
  if (has_role(def, FastapiRole::Route)) return ScopeKind::Endpoint;
  if (has_role(def, FastapiRole::Middleware)) return ScopeKind::Middleware;
  if (has_role(def, FastapiRole::Startup) || has_role(def, FastapiRole::Shutdown)) return ScopeKind::Lifespan;
  return ScopeKind::Dependency;
}

// A prefix pattern "requests." matches "requests.get". An exact pattern "time.sleep" does not
// match "time.sleep_ms".
bool pattern_matches(const CallPattern& pattern, std::string_view callee) {
  return pattern.is_prefix_match ? callee.starts_with(pattern.pattern) : callee == pattern.pattern;
}

// The forbidden list is checked first, so a scope named in both lists is still reported. For
// example, allowed {Endpoint} with scope Middleware gives true, allowed {Endpoint} with scope
// Endpoint gives false.
bool applies_in(const CallPattern& pattern, ScopeKind scope) {
  if (std::ranges::find(pattern.forbidden_scopes, scope) != pattern.forbidden_scopes.end()) return true;
  return !pattern.allowed_scopes.empty() &&
         std::ranges::find(pattern.allowed_scopes, scope) == pattern.allowed_scopes.end();
}

bool contains_text(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

// The file path is copied from `def`, but the qualified name comes from the caller and is not
// checked against `def`.
ScalingViolation located_violation(const AnalyzedDefinition& def, std::string_view qualified, ScopeKind scope,
                                   ScalingSeverity severity, std::string message,
                                   std::optional<std::string> suggestion, std::optional<std::string> category) {
  return ScalingViolation{scope,
                          severity,
                          std::move(message),
                          def.file_path,
                          std::string(qualified),
                          std::move(suggestion),
                          std::move(category)};
}

// Both location fields are left empty; only scope, severity, message, suggestion and category are
// set.
ScalingViolation project_violation(ScopeKind scope, ScalingSeverity severity, std::string message,
                                   std::optional<std::string> suggestion, std::optional<std::string> category) {
  return ScalingViolation{scope,         severity,     std::move(message), std::nullopt, std::nullopt,
                          std::move(suggestion), std::move(category)};
}

}  // namespace tovik::atlas::fastapi
