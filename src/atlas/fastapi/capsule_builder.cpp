// The order of the steps fixes the order of the unresolved edges: dependencies, schemas, then the
// exception and call edges of the walks.
#include "atlas/fastapi/capsule_builder.h"

#include <fmt/format.h>

#include "atlas/fastapi/capsule_call_walk.h"
#include "atlas/fastapi/capsule_evidence.h"
#include "atlas/fastapi/capsule_request.h"

namespace tovik::atlas::fastapi {
namespace {

constexpr std::string_view kCapsuleIdPrefix = "fastapi_capsule:";

// Only the 26 ASCII lowercase letters change; every other byte, including those of multi-byte
// UTF-8 characters, passes through as it is.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

CapsuleEndpoint endpoint_record(const Artifact& endpoint) {
  CapsuleEndpoint record;
  if (endpoint.http_method) record.method = ascii_upper(*endpoint.http_method);
  record.path_template = endpoint.route_path;
  record.handler_qualified_name = endpoint.qualified_name;
  return record;
}

// A missing method or path leaves its segment empty: method "GET", path "/users/{id}" and handler
// "app.api.users.get_user" give "fastapi_capsule:GET:/users/{id}:app.api.users.get_user", and no
// method gives "fastapi_capsule::/users/{id}:app.api.users.get_user".
std::string capsule_id(const CapsuleEndpoint& endpoint) {
  return fmt::format("{}{}:{}:{}", kCapsuleIdPrefix, endpoint.method.value_or(""),
                     endpoint.path_template.value_or(""), endpoint.handler_qualified_name);
}

}  // namespace

std::expected<TruthCapsule, core::AtlasError> build_truth_capsule(const CapsuleLookup& lookup, const CallGraph& graph,
                                                                  const TruthCapsuleRequest& request) {
  auto resolved = resolve_capsule_endpoint(lookup.artifacts, request);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // A reference into `lookup.artifacts`, so the lookup must stay alive until the capsule is built.
  const Artifact& endpoint = *resolved->endpoint;

  TruthCapsule capsule;
  capsule.endpoint = endpoint_record(endpoint);
  EvidenceSet evidence;
  collect_handler(endpoint, evidence);
  // The dependency step is skipped entirely, adding no unresolved edges, when the depth limit is 0
  // or the endpoint has no chain.
  if (request.max_dependency_depth > 0 && !endpoint.dependency_chain.empty()) {
    collect_dependencies(endpoint, request.max_dependency_depth, lookup.all, evidence);
  }
  collect_schemas(endpoint, lookup.models, evidence);
  // Middleware evidence is added on every request, whatever the endpoint.
  collect_middleware(lookup.middleware, evidence);
  const CallWalkLimits limits{request.max_call_depth, request.max_call_nodes};
  if (limits.max_depth > 0 && limits.max_nodes > 0) {
    collect_call_walks(endpoint, graph, lookup.all, limits, evidence);
  }

  // Only dependency, schema and router-origin edges count here; unresolved exception and call
  // edges never make strict mode fail.
  const uint64_t structural = evidence.structural_edge_count();
  // Strict mode is judged after every step has run, so a refusal still costs the full collection.
  if (request.strict && structural > 0) {
    return std::unexpected(capsule_error(fmt::format(
        "Dodoz Izezivi strict mode failed: {} unresolved structural edges (dependencies/schemas/router). Use "
        "strict=false for a partial capsule.",
        structural)));
  }

  capsule.capsule_id = capsule_id(capsule.endpoint);
  capsule.resolved_by = std::string(resolved->resolved_by);
  capsule.mode = request.mode;
  capsule.strict = request.strict;
  // Any unresolved edge, structural or not, marks the capsule partial, so a non-strict capsule
  // whose only gaps are call edges is still partial.
  capsule.is_partial = !evidence.unresolved.empty();
  capsule.groups = std::move(evidence.groups);
  capsule.unresolved = std::move(evidence.unresolved);
  return capsule;
}

}  // namespace tovik::atlas::fastapi
