// What every section of the scaling findings engine shares: the inputs of one call with each
// definition's qualified name computed once, and the derived values the rules are written in
// (endpoints, router names, function scopes, call lookups, pattern matching, scope applicability,
// violation locations). Name comparisons are byte-wise and case-sensitive.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/fastapi/analyzed_definitions.h"
#include "atlas/fastapi/scaling_policy.h"
#include "atlas/fastapi/scaling_report.h"
#include "atlas/graph/call_graph.h"

namespace tovik::atlas::fastapi {

/// The inputs of one engine call.
struct ScalingInputs {
  ScalingInputs(const FastapiScalingPolicy& policy, std::span<const AnalyzedDefinition> definitions,
                const CallGraph& graph);

  const FastapiScalingPolicy& policy;
  std::span<const AnalyzedDefinition> definitions;
  const CallGraph& graph;
  /// `qualified_name(definitions[i])` for every i.
  std::vector<std::string> qualified;

  /// Edges whose caller is exactly `name`, in load order.
  std::vector<const CallEdge*> outgoing_edges(std::string_view name) const;
  /// Edges whose callee is exactly `name`, in load order.
  std::vector<const CallEdge*> incoming_edges(std::string_view name) const;
};

/// Route role, or the tag "fastapi_route".
bool is_endpoint(const parser::Definition& def);
/// The rest of the first tag that starts with "router_" and is longer than it; later tags are not
/// examined ("router_users" before "router_app" gives "users").
std::optional<std::string_view> router_name(const parser::Definition& def);
/// From the roles alone: endpoint, else middleware, else lifespan (startup or shutdown), else
/// dependency. Never background_task.
ScopeKind function_scope(const parser::Definition& def);
bool has_role(const parser::Definition& def, parser::FastapiRole role);
bool has_base(const parser::Definition& def, std::string_view base);

/// Prefix or exact match of `callee` by the pattern's text.
bool pattern_matches(const CallPattern& pattern, std::string_view callee);
/// Reported in `scope`: forbidden there, or allowed scopes given and `scope` not among them. A
/// pattern with neither list applies nowhere.
bool applies_in(const CallPattern& pattern, ScopeKind scope);

bool contains_text(const std::vector<std::string>& list, std::string_view text);

/// A violation about one definition (its file and qualified name set).
ScalingViolation located_violation(const AnalyzedDefinition& def, std::string_view qualified, ScopeKind scope,
                                   ScalingSeverity severity, std::string message,
                                   std::optional<std::string> suggestion, std::optional<std::string> category);
/// A project-wide violation (no file, no qualified name).
ScalingViolation project_violation(ScopeKind scope, ScalingSeverity severity, std::string message,
                                   std::optional<std::string> suggestion, std::optional<std::string> category);

// The sections, each in its own file named for what it finds. Each appends to `report`.
void endpoint_statistics_section(const ScalingInputs& in, FastapiScalingReport& report);   // 1
void resource_sections(const ScalingInputs& in, FastapiScalingReport& report);             // 2, 3
void direct_app_routes_section(const ScalingInputs& in, FastapiScalingReport& report);     // 4
void model_limits_section(const ScalingInputs& in, FastapiScalingReport& report);          // 5
void endpoint_blocking_section(const ScalingInputs& in, FastapiScalingReport& report);     // 6
void middleware_findings_section(const ScalingInputs& in, FastapiScalingReport& report);   // 7
void middleware_stack_section(const ScalingInputs& in, FastapiScalingReport& report);      // 8
void background_tasks_section(const ScalingInputs& in, FastapiScalingReport& report);      // 9
void side_effects_section(const ScalingInputs& in, FastapiScalingReport& report);          // 10
void auth_wiring_section(const ScalingInputs& in, FastapiScalingReport& report);           // 11
void external_calls_section(const ScalingInputs& in, FastapiScalingReport& report);        // 12
void db_query_sections(const ScalingInputs& in, FastapiScalingReport& report);             // 13
void env_links_section(const ScalingInputs& in, FastapiScalingReport& report);             // 14, first half
void settings_env_links_section(const ScalingInputs& in, FastapiScalingReport& report);    // 14, second half
void test_links_section(const ScalingInputs& in, FastapiScalingReport& report);            // 15

}  // namespace tovik::atlas::fastapi
