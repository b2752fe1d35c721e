// TruthCapsule: the bounded evidence bundle about one FastAPI endpoint, and its parts: the
// endpoint record, the eight groups of scored spans, the references that could not be resolved
// and the build statistics. TruthCapsuleRequest is what a caller asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::atlas::fastapi {

/// The only evidence mode there is.
inline constexpr std::string_view kStaticMode = "static";

/// One request for a capsule; the defaults are what an absent keyword gives.
struct TruthCapsuleRequest {
  /// HTTP verb to match, any letter case, e.g. "get".
  std::optional<std::string> method;
  /// Request path to match, e.g. "/items/42".
  std::optional<std::string> path;
  /// Accepted and carried; nothing reads it.
  std::optional<std::string> operation_id;
  /// When present, names the endpoint and `method`/`path` are ignored.
  std::optional<std::string> handler_qualified_name;
  std::string mode = std::string(kStaticMode);
  /// Fail instead of returning a capsule with unresolved dependencies or schemas; also refuse
  /// ambiguous routes.
  bool strict = false;
  /// Accepted and carried; nothing reads it.
  uint64_t max_spans = 1024;
  /// How many entries of the dependency chain are looked at.
  uint64_t max_dependency_depth = 8;
  /// How far from the handler the call walks expand.
  uint64_t max_call_depth = 6;
  /// How many nodes each call walk may take.
  uint64_t max_call_nodes = 256;
  /// Accepted and carried; snippets are never filled.
  bool include_snippets = false;
  /// Accepted and carried; nothing reads it.
  uint64_t snippet_max_lines = 0;
};

/// How the endpoint was found.
inline constexpr std::string_view kResolvedByHandler = "handler_qualified_name";
inline constexpr std::string_view kResolvedByMethodPath = "method_path";

struct CapsuleEndpoint {
  /// Upper-case verb, e.g. "GET"; absent when the endpoint has none.
  std::optional<std::string> method;
  /// e.g. "/items/{item_id}".
  std::optional<std::string> path_template;
  /// Always absent.
  std::optional<std::string> operation_id;
  std::string handler_qualified_name;
};

struct CapsuleSpan {
  std::string file_path;
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  /// The group's span kind, e.g. "handler", "dependency", "call_slice".
  std::string kind;
  /// The artifact's qualified name.
  std::optional<std::string> symbol;
  std::optional<std::string> hash;
  /// Always absent.
  std::optional<std::string> snippet;

  bool operator==(const CapsuleSpan&) const = default;
};

struct CapsuleItem {
  CapsuleSpan span;
  /// Exactly one tag, e.g. "ast:def", "graph:calls".
  std::vector<std::string> evidence;
  float score = 0.0f;

  bool operator==(const CapsuleItem&) const = default;
};

/// A reference the capsule could not resolve to an indexed definition.
struct UnresolvedEdge {
  /// "dependency_edge", "schema_edge", "exception_edge" or "call_edge".
  std::string kind;
  /// The name as written, e.g. "get_db".
  std::string detail;
  /// Always absent.
  std::optional<std::string> location;

  bool operator==(const UnresolvedEdge&) const = default;
};

struct CapsuleStats {
  /// Milliseconds the build itself took, set by the engine.
  uint64_t elapsed_ms = 0;
  uint64_t db_queries = 0;
  uint64_t files_read = 0;
  uint64_t files_parsed = 0;
  bool cache_hit = false;
};

struct CapsuleGroups {
  std::vector<CapsuleItem> route_wiring;
  std::vector<CapsuleItem> handler;
  std::vector<CapsuleItem> dependencies;
  std::vector<CapsuleItem> middleware;
  std::vector<CapsuleItem> exceptions;
  std::vector<CapsuleItem> schemas;
  std::vector<CapsuleItem> call_slice;
  std::vector<CapsuleItem> tests;
};

struct TruthCapsule {
  /// "fastapi_capsule:{method}:{path_template}:{handler}", e.g.
  /// "fastapi_capsule:GET:/items/{item_id}:app.api.items.read_item".
  std::string capsule_id;
  /// `kResolvedByHandler` or `kResolvedByMethodPath`.
  std::string resolved_by;
  std::string mode;
  bool strict = false;
  /// True when `unresolved` is not empty.
  bool is_partial = false;
  CapsuleEndpoint endpoint;
  CapsuleGroups groups;
  /// Dependency edges, then schema edges, then exception edges, then call edges.
  std::vector<UnresolvedEdge> unresolved;
  CapsuleStats stats;
};

}  // namespace tovik::atlas::fastapi
