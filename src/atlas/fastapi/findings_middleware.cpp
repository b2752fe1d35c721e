// Middleware rules of the scaling findings engine: classes built on BaseHTTPMiddleware, too many
// middleware layers and blocking calls made by middleware functions; then the middleware stack,
// every middleware function with the blocking calls it makes, sorted by file, line and name.
#include <algorithm>
#include <string>
#include <tuple>

#include "atlas/fastapi/scaling_vocabulary.h"

namespace tovik::atlas::fastapi {
namespace {

// A definition counts as middleware by its Middleware role alone; the layer count, the blocking
// scan and the stack all use this test.
bool is_middleware(const parser::Definition& def) { return has_role(def, parser::FastapiRole::Middleware); }

/// Every pattern of `patterns` that matches a call of `name` and applies in middleware, call by
/// call, patterns in list order.
template <typename OnHit>
void middleware_blocking_hits(const ScalingInputs& in, std::string_view name, const std::vector<CallPattern>& patterns,
                              OnHit on_hit) {
  // An empty pattern list returns before the outgoing edges are looked up.
  if (patterns.empty()) return;
  for (const CallEdge* call : in.outgoing_edges(name)) {
    for (const CallPattern& pattern : patterns) {
      // Every matching pattern fires, so one call matching two patterns calls on_hit twice.
      if (pattern_matches(pattern, call->callee_qualified_name) && applies_in(pattern, ScopeKind::Middleware)) {
        on_hit(*call, pattern);
      }
    }
  }
}

}  // namespace

// Runs three independent checks, appending to report.violations in this order: BaseHTTPMiddleware
// subclasses, the project layer limit, then blocking calls per middleware definition.
void middleware_findings_section(const ScalingInputs& in, FastapiScalingReport& report) {
  const MiddlewareRules& rules = in.policy.middleware;
  if (rules.warn_on_base_http_middleware) {
    for (size_t i = 0; i < in.definitions.size(); ++i) {
      const AnalyzedDefinition& d = in.definitions[i];
      // The base-class check looks at every definition, not only those with the Middleware role.
      if (!has_base(d.definition, "BaseHTTPMiddleware")) continue;
      report.violations.push_back(located_violation(
          d, in.qualified[i], ScopeKind::Middleware, rules.base_http_middleware_severity,
          "Class '" + in.qualified[i] +
              "' extends BaseHTTPMiddleware; prefer simpler function-based middleware or lighter wrappers for "
              "scalability",
          std::nullopt, "base_http_middleware"));
    }
  }
  if (rules.max_middleware_layers) {
    // Each definition with the Middleware role counts as one layer; with max_middleware_layers 2,
    // three such definitions give one project finding and two give none.
    const auto layers = static_cast<uint64_t>(
        std::ranges::count_if(in.definitions, [](const AnalyzedDefinition& d) { return is_middleware(d.definition); }));
    if (layers > *rules.max_middleware_layers) {
      report.violations.push_back(project_violation(
          ScopeKind::Middleware, ScalingSeverity::Medium,
          "Project defines " + std::to_string(layers) + " FastAPI middleware layers (max allowed: " +
              std::to_string(*rules.max_middleware_layers) + ")",
          std::nullopt, "max_middleware_layers"));
    }
  }
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_middleware(d.definition)) continue;
    const std::string& q = in.qualified[i];
    // Findings carry the matching pattern's severity, suggestion and category, so each pattern
    // controls how its hits are reported.
    middleware_blocking_hits(in, q, rules.blocking_calls, [&](const CallEdge& call, const CallPattern& pattern) {
      report.violations.push_back(located_violation(
          d, q, ScopeKind::Middleware, pattern.severity,
          "Middleware '" + q + "' calls '" + call.callee_qualified_name +
              "' which matches a configured blocking_calls pattern",
          pattern.suggestion, pattern.category));
    });
  }
}

// Builds one entry per middleware definition, with its blocking calls gathered by the same scan
// used for violations, but recorded as CallHit records and with no violations added.
void middleware_stack_section(const ScalingInputs& in, FastapiScalingReport& report) {
  std::vector<MiddlewareStackEntry> entries;
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_middleware(d.definition)) continue;
    MiddlewareStackEntry entry;
    entry.qualified_name = in.qualified[i];
    entry.file_path = d.file_path;
    if (auto router = router_name(d.definition)) entry.router_name = std::string(*router);
    entry.is_async = d.definition.is_async;
    entry.line_start = d.definition.line_start;
    entry.line_end = d.definition.line_end;
    middleware_blocking_hits(in, entry.qualified_name, in.policy.middleware.blocking_calls,
                             [&](const CallEdge& call, const CallPattern& pattern) {
                               entry.blocking_calls.push_back(CallHit{call.callee_qualified_name, pattern.pattern,
                                                                      pattern.category, pattern.severity});
                             });
    entries.push_back(std::move(entry));
  }
  std::ranges::stable_sort(entries, {}, [](const MiddlewareStackEntry& e) {
    return std::tie(e.file_path, e.line_start, e.qualified_name);
  });
  // Replaces whatever the stack already held.
  report.middleware_stack = std::move(entries);
}

}  // namespace tovik::atlas::fastapi
