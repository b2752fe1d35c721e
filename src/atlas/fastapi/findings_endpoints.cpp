// Endpoint rules of the scaling findings engine: endpoint statistics with synchronous handlers
// and the project-wide endpoint limits, routes declared directly on the application object, and
// the size limits of Pydantic models.
#include <map>
#include <string>

#include "atlas/fastapi/scaling_vocabulary.h"

namespace tovik::atlas::fastapi {

// Walks the definitions once. Every endpoint adds to the total and to the async or sync counts in
// report.stats, which are incremented rather than reset, and is tallied under its module path and,
// when router_name gives one, under its router. The project limits are checked after that loop, on
// the final counts.
void endpoint_statistics_section(const ScalingInputs& in, FastapiScalingReport& report) {
  const EndpointRules& rules = in.policy.endpoints;
  ScalingStats& stats = report.stats;
  // Ordered maps: the per-module and per-router limit findings come out sorted by module path and
  // router name (byte order), so reports are reproducible.
  std::map<std::string, uint64_t, std::less<>> per_module;
  std::map<std::string, uint64_t, std::less<>> per_router;
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_endpoint(d.definition)) continue;
    ++stats.total_endpoints;
    if (d.definition.is_async) {
      ++stats.async_endpoints;
    } else {
      ++stats.sync_endpoints;
      // Each synchronous endpoint gets its own located finding only when warn_on_sync_handlers is
      // set; the sync count grows either way, so the project limit below still sees it.
      if (rules.warn_on_sync_handlers) {
        report.violations.push_back(located_violation(
            d, in.qualified[i], ScopeKind::Endpoint, rules.sync_handler_severity,
            "Endpoint '" + in.qualified[i] + "' is synchronous; convert to async to improve scalability",
            "Use async HTTP handlers or move blocking work into background tasks", "sync_handler"));
      }
    }
    ++per_module[d.module_path];
    // Endpoints with no router name are counted per module but left out of every router count.
    if (auto router = router_name(d.definition)) ++per_router[std::string(*router)];
  }
  // Assigned, not added: the number of distinct module paths, so three endpoints spread over two
  // modules give 2.
  stats.modules_with_endpoints = per_module.size();

  const EndpointThresholds& limits = rules.thresholds;
  // Each limit is optional and skipped when unset. The comparison is strict, so with
  // max_sync_endpoints 3, three sync endpoints pass and a fourth brings one High project finding.
  if (limits.max_sync_endpoints && stats.sync_endpoints > *limits.max_sync_endpoints) {
    report.violations.push_back(project_violation(
        ScopeKind::Endpoint, ScalingSeverity::High,
        "Project has " + std::to_string(stats.sync_endpoints) + " synchronous endpoints (max allowed: " +
            std::to_string(*limits.max_sync_endpoints) + ")",
        "Convert synchronous handlers to async or delegate blocking work", "threshold_sync_endpoints"));
  }
  if (limits.max_endpoints_per_module) {
    for (const auto& [module, count] : per_module) {
      // One Medium finding per module over the limit, emitted in the map's path order.
      if (count <= *limits.max_endpoints_per_module) continue;
      report.violations.push_back(project_violation(
          ScopeKind::Endpoint, ScalingSeverity::Medium,
          "Module '" + module + "' defines " + std::to_string(count) + " endpoints (max allowed per module: " +
              std::to_string(*limits.max_endpoints_per_module) + ")",
          "Consider splitting endpoints into feature-focused modules or routers", "threshold_module_endpoints"));
    }
  }
  if (limits.max_endpoints_per_router) {
    for (const auto& [router, count] : per_router) {
      // The same strict comparison per router; router names come only from endpoint definitions,
      // so a router with no endpoints never appears here.
      if (count <= *limits.max_endpoints_per_router) continue;
      report.violations.push_back(project_violation(
          ScopeKind::Endpoint, ScalingSeverity::Medium,
          "Router '" + router + "' exposes " + std::to_string(count) + " endpoints (max allowed per router: " +
              std::to_string(*limits.max_endpoints_per_router) + ")",
          "Break routers into smaller sub-routers to keep routing tables efficient", "threshold_router_endpoints"));
    }
  }
}

// Flags endpoints whose router name is exactly "app"; an endpoint without a router name compares
// unequal to "app" and is skipped. Modules listed in allowed_direct_route_modules are exempt, and
// each remaining endpoint gets one finding at the configured severity.
void direct_app_routes_section(const ScalingInputs& in, FastapiScalingReport& report) {
  const RouterRules& rules = in.policy.routers;
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_endpoint(d.definition) || router_name(d.definition) != "app") continue;
    if (contains_text(rules.allowed_direct_route_modules, d.module_path)) continue;
    report.violations.push_back(located_violation(
        d, in.qualified[i], ScopeKind::Endpoint, rules.direct_app_route_severity,
        "Endpoint '" + in.qualified[i] + "' uses direct app routes in module '" + d.module_path +
            "' (prefer APIRouter instances for scalable routing)",
        "Move this endpoint to an APIRouter or explicitly allow this module in "
        "RouterRules.allowed_direct_route_modules",
        "direct_app_route"));
  }
}

// Looks only at definitions tagged as Pydantic models and reports them in Dependency scope at
// Medium severity. The field and validator checks are independent, so one model can yield two
// findings.
void model_limits_section(const ScalingInputs& in, FastapiScalingReport& report) {
  const ModelThresholds& limits = in.policy.models.thresholds;
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!d.definition.has_tag(parser::kPydanticModelTag)) continue;
    const std::optional<uint64_t> fields = d.definition.pydantic_field_count();
    // Skipped when the limit is unset or the definition gives no field count; with a limit of 20,
    // a model of 21 fields is reported and one of 20 is not.
    if (limits.max_fields_per_model && fields && *fields > *limits.max_fields_per_model) {
      report.violations.push_back(located_violation(
          d, in.qualified[i], ScopeKind::Dependency, ScalingSeverity::Medium,
          "Pydantic model '" + in.qualified[i] + "' has " + std::to_string(*fields) + " fields (max allowed: " +
              std::to_string(*limits.max_fields_per_model) + ")",
          "Consider splitting the model into smaller sub-models or simplifying its schema", "model_max_fields"));
    }
    const std::optional<uint64_t> validators = d.definition.pydantic_validator_count();
    if (limits.max_validators_per_model && validators && *validators > *limits.max_validators_per_model) {
      report.violations.push_back(located_violation(
          d, in.qualified[i], ScopeKind::Dependency, ScalingSeverity::Medium,
          "Pydantic model '" + in.qualified[i] + "' defines " + std::to_string(*validators) +
              " validators (max allowed: " + std::to_string(*limits.max_validators_per_model) + ")",
          "Reduce validator count by consolidating logic or moving heavy checks into services",
          "model_max_validators"));
    }
  }
}

}  // namespace tovik::atlas::fastapi
