// The order of the scaling findings engine's sections and the condition that switches each on.
#include "atlas/fastapi/scaling_findings.h"

#include "atlas/fastapi/scaling_vocabulary.h"

namespace tovik::atlas::fastapi {

FastapiScalingReport collect_scaling_violations(const FastapiScalingPolicy& policy,
                                                std::span<const AnalyzedDefinition> definitions,
                                                const CallGraph& call_graph) {
  FastapiScalingReport report;
  // The version and the definition count are set before the enabled check, so a disabled policy
  // still reports both, with every list left empty.
  report.policy_version = policy.version;
  report.stats.total_definitions = definitions.size();
  if (!policy.enabled) return report;

  // All sections read this one bundle of policy, definitions and call graph, and each appends to
  // the same report in the order below.
  const ScalingInputs in(policy, definitions, call_graph);
  const DependencyRules& deps = policy.dependencies;
  // Dependencies being enabled is not enough: with the resource, yield and inline lists all empty,
  // sections 2 and 3 are skipped.
  const bool resources_run = deps.enabled && (!deps.resources.empty() || !deps.require_yield_for_kinds.empty() ||
                                              !deps.forbid_inline_resources_in_endpoints.empty());

  if (policy.endpoints.enabled) endpoint_statistics_section(in, report);
  // Sections 2 and 3: the lifespan map needs the first usages section 2 records.
  if (resources_run) resource_sections(in, report);
  if (policy.routers.enabled && policy.routers.warn_on_direct_app_routes) direct_app_routes_section(in, report);
  if (policy.models.enabled) model_limits_section(in, report);
  // Endpoint thresholds alone do not start this section; at least one blocking or CPU-bound
  // pattern must be listed.
  if (policy.endpoints.enabled &&
      (!policy.endpoints.blocking_calls.empty() || !policy.endpoints.cpu_bound_calls.empty())) {
    endpoint_blocking_section(in, report);
  }
  if (policy.middleware.enabled) middleware_findings_section(in, report);
  // The middleware stack, side effects, auth wiring and test link sections run on every enabled
  // policy, whatever their own rules say.
  middleware_stack_section(in, report);
  if (policy.background_tasks.enabled && !policy.background_tasks.heavy_call_patterns.empty()) {
    background_tasks_section(in, report);
  }
  side_effects_section(in, report);
  auth_wiring_section(in, report);
  if (!policy.external_calls.empty()) external_calls_section(in, report);
  if (!policy.db_query_calls.empty()) db_query_sections(in, report);
  // A single pattern list switches on both environment sections, and plain environment links
  // always come before settings links.
  if (!policy.env_call_patterns.empty()) {
    env_links_section(in, report);
    settings_env_links_section(in, report);
  }
  test_links_section(in, report);
  return report;
}

}  // namespace tovik::atlas::fastapi
