// Endpoint call-pattern rules of the scaling findings engine: blocking and CPU-bound calls
// (violations), database commits (side effects), and the lists of external calls, database
// queries, database patterns and environment reads that endpoints make.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "atlas/fastapi/scaling_vocabulary.h"

namespace tovik::atlas::fastapi {
namespace {

/// For each endpoint in input order, each of its calls in order, each pattern of `patterns` in
/// list order that matches the callee and applies in the endpoint scope: one hit.
void endpoint_pattern_hits(const ScalingInputs& in, const std::vector<CallPattern>& patterns,
                           std::vector<PatternCallHit>& out) {
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_endpoint(d.definition)) continue;
    for (const CallEdge* call : in.outgoing_edges(in.qualified[i])) {
      for (const CallPattern& pattern : patterns) {
        if (!pattern_matches(pattern, call->callee_qualified_name) || !applies_in(pattern, ScopeKind::Endpoint)) {
          continue;
        }
        out.push_back(PatternCallHit{in.qualified[i], d.file_path, call->callee_qualified_name, pattern.pattern,
                                     pattern.category, pattern.severity});
      }
    }
  }
}

std::string_view strip_call_parens(std::string_view callee) {
  while (callee.ends_with("()")) callee.remove_suffix(2);
  return callee;
}

std::string_view last_component(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

void endpoint_blocking_section(const ScalingInputs& in, FastapiScalingReport& report) {
  const EndpointRules& rules = in.policy.endpoints;
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_endpoint(d.definition)) continue;
    const std::string& q = in.qualified[i];
    for (const CallEdge* call : in.outgoing_edges(q)) {
      const std::string& callee = call->callee_qualified_name;
      // One call's findings: blocking patterns first, then CPU-bound ones.
      for (const auto& [patterns, list_name] : {std::pair{&rules.blocking_calls, "blocking_calls"},
                                                std::pair{&rules.cpu_bound_calls, "cpu_bound_calls"}}) {
        for (const CallPattern& pattern : *patterns) {
          if (!pattern_matches(pattern, callee) || !applies_in(pattern, ScopeKind::Endpoint)) continue;
          report.violations.push_back(located_violation(
              d, q, ScopeKind::Endpoint, pattern.severity,
              "Endpoint '" + q + "' calls '" + callee + "' which matches a configured " + list_name + " pattern",
              pattern.suggestion, pattern.category));
        }
      }
    }
  }
}

void side_effects_section(const ScalingInputs& in, FastapiScalingReport& report) {
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_endpoint(d.definition)) continue;
    for (const CallEdge* call : in.outgoing_edges(in.qualified[i])) {
      const std::string& callee = call->callee_qualified_name;
      if (callee == "session.commit" || callee == "Session.commit") {
        report.side_effects.push_back(SideEffect{in.qualified[i], d.file_path, callee, "commit"});
      }
    }
  }
}

void external_calls_section(const ScalingInputs& in, FastapiScalingReport& report) {
  endpoint_pattern_hits(in, in.policy.external_calls, report.external_calls);
}

void env_links_section(const ScalingInputs& in, FastapiScalingReport& report) {
  endpoint_pattern_hits(in, in.policy.env_call_patterns, report.env_links);
}

void db_query_sections(const ScalingInputs& in, FastapiScalingReport& report) {
  endpoint_pattern_hits(in, in.policy.db_query_calls, report.db_queries);

  // Database patterns: an edge anywhere in the graph is attributed to endpoint E when its caller
  // file contains E's file path and its caller is E's qualified name or ends with "." + E's name.
  // Such a caller is either E's qualified name (the caller index) or a dotted name whose last
  // component is E's name, so those two groups of edges are the only candidates; merged by
  // position they keep load order, and the result equals a scan of every edge per endpoint.
  const std::vector<CallEdge>& edges = in.graph.edges();
  std::unordered_map<std::string_view, std::vector<size_t>> by_last_component;
  bool indexed = false;
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_endpoint(d.definition)) continue;
    const std::string& q = in.qualified[i];
    const std::string& name = d.definition.name;
    const std::string suffix = "." + name;

    std::vector<size_t> candidates;
    if (name.find('.') != std::string::npos) {
      candidates.resize(edges.size());
      for (size_t p = 0; p < edges.size(); ++p) candidates[p] = p;
    } else {
      if (!indexed) {
        for (size_t p = 0; p < edges.size(); ++p) {
          const std::string_view caller = edges[p].caller_qualified_name;
          if (caller.find('.') != std::string_view::npos) by_last_component[last_component(caller)].push_back(p);
        }
        indexed = true;
      }
      const std::span<const size_t> own = in.graph.caller_edges(q);
      candidates.assign(own.begin(), own.end());
      if (auto it = by_last_component.find(name); it != by_last_component.end()) {
        candidates.insert(candidates.end(), it->second.begin(), it->second.end());
      }
      std::ranges::sort(candidates);
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }

    for (size_t p : candidates) {
      if (p >= edges.size()) continue;
      const CallEdge& edge = edges[p];
      if (edge.caller_file.find(d.file_path) == std::string::npos) continue;
      if (edge.caller_qualified_name != q && !edge.caller_qualified_name.ends_with(suffix)) continue;
      const std::string_view stripped = strip_call_parens(edge.callee_qualified_name);
      for (const CallPattern& pattern : in.policy.db_query_calls) {
        if (stripped.find(pattern.pattern) == std::string_view::npos) continue;
        report.db_patterns.push_back(DbPatternHit{q, d.file_path, edge.callee_qualified_name,
                                                  pattern.category.value_or("db_query"), pattern.severity});
      }
    }
  }
}

}  // namespace tovik::atlas::fastapi
