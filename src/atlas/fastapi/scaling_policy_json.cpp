// The JSON form of a scaling policy, record by record in declared field order.
#include "atlas/fastapi/scaling_policy_json.h"

#include "atlas/fastapi/scaling_json_fields.h"

namespace tovik::atlas::fastapi {
namespace {

using nlohmann::json;

// json::array() is created up front, so an empty vector serialises as [] rather than null. Entries
// keep their vector order.
json call_patterns_to_json(const std::vector<CallPattern>& patterns) {
  json array = json::array();
  for (const CallPattern& p : patterns) array.push_back(call_pattern_to_json(p));
  return array;
}

// nlohmann::json objects keep their keys sorted, so the printed key order follows the key names,
// whatever the order of these calls.
json endpoints_to_json(const EndpointRules& rules) {
  json o = json::object();
  serialize_bool_field(o, "enabled", rules.enabled);
  serialize_bool_field(o, "warn_on_sync_handlers", rules.warn_on_sync_handlers);
  serialize_severity_field(o, "sync_handler_severity", rules.sync_handler_severity);
  o["blocking_calls"] = call_patterns_to_json(rules.blocking_calls);
  o["cpu_bound_calls"] = call_patterns_to_json(rules.cpu_bound_calls);
  // The thresholds are built as a separate object and moved in under one key, matching the nested
  // thresholds mapping the YAML reader expects.
  json t = json::object();
  serialize_optional_uint_field(t, "max_sync_endpoints", rules.thresholds.max_sync_endpoints);
  serialize_optional_uint_field(t, "max_endpoints_per_module", rules.thresholds.max_endpoints_per_module);
  serialize_optional_uint_field(t, "max_endpoints_per_router", rules.thresholds.max_endpoints_per_router);
  o["thresholds"] = std::move(t);
  return o;
}

// Uses the same key names as kResourceFields. create_call_patterns reuses the shared call-pattern
// serialisation.
json resource_to_json(const ResourceKindRule& rule) {
  json o = json::object();
  serialize_str_field(o, "kind", rule.kind);
  o["create_call_patterns"] = call_patterns_to_json(rule.create_call_patterns);
  serialize_str_list_field(o, "module_prefixes", rule.module_prefixes);
  serialize_scope_list_field(o, "allowed_scopes", rule.allowed_scopes);
  serialize_severity_field(o, "severity_outside_allowed", rule.severity_outside_allowed);
  return o;
}

json dependencies_to_json(const DependencyRules& rules) {
  json o = json::object();
  serialize_bool_field(o, "enabled", rules.enabled);
  // Built up front like call_patterns_to_json, so a rule set with no resources writes [].
  json resources = json::array();
  for (const ResourceKindRule& r : rules.resources) resources.push_back(resource_to_json(r));
  o["resources"] = std::move(resources);
  serialize_str_list_field(o, "require_yield_for_kinds", rules.require_yield_for_kinds);
  serialize_str_list_field(o, "forbid_inline_resources_in_endpoints", rules.forbid_inline_resources_in_endpoints);
  return o;
}

// Writes the same three keys that kLifespanFields reads.
json lifespan_to_json(const LifespanRules& rules) {
  json o = json::object();
  serialize_bool_field(o, "enabled", rules.enabled);
  serialize_str_list_field(o, "require_lifespan_for_kinds", rules.require_lifespan_for_kinds);
  serialize_str_list_field(o, "ignore_modules", rules.ignore_modules);
  return o;
}

// Unlike endpoints, the router thresholds hold only the per-module and per-router limits, with no
// sync-endpoint limit.
json routers_to_json(const RouterRules& rules) {
  json o = json::object();
  serialize_bool_field(o, "enabled", rules.enabled);
  serialize_bool_field(o, "warn_on_direct_app_routes", rules.warn_on_direct_app_routes);
  serialize_severity_field(o, "direct_app_route_severity", rules.direct_app_route_severity);
  json t = json::object();
  serialize_optional_uint_field(t, "max_endpoints_per_module", rules.thresholds.max_endpoints_per_module);
  serialize_optional_uint_field(t, "max_endpoints_per_router", rules.thresholds.max_endpoints_per_router);
  o["thresholds"] = std::move(t);
  serialize_str_list_field(o, "allowed_direct_route_modules", rules.allowed_direct_route_modules);
  return o;
}

// max_middleware_layers sits directly in the middleware object, not under a thresholds key, as in
// kMiddlewareFields.
json middleware_to_json(const MiddlewareRules& rules) {
  json o = json::object();
  serialize_bool_field(o, "enabled", rules.enabled);
  serialize_bool_field(o, "warn_on_base_http_middleware", rules.warn_on_base_http_middleware);
  serialize_severity_field(o, "base_http_middleware_severity", rules.base_http_middleware_severity);
  serialize_optional_uint_field(o, "max_middleware_layers", rules.max_middleware_layers);
  o["blocking_calls"] = call_patterns_to_json(rules.blocking_calls);
  return o;
}

json background_tasks_to_json(const BackgroundTaskRules& rules) {
  json o = json::object();
  serialize_bool_field(o, "enabled", rules.enabled);
  o["heavy_call_patterns"] = call_patterns_to_json(rules.heavy_call_patterns);
  json queues = json::array();
  // Job queues have no helper of their own. Each one is written inline with the name, package and
  // enqueue_functions keys that kJobQueueFields reads.
  for (const JobQueuePattern& q : rules.job_queues) {
    json qo = json::object();
    serialize_str_field(qo, "name", q.name);
    serialize_str_field(qo, "package", q.package);
    serialize_str_list_field(qo, "enqueue_functions", q.enqueue_functions);
    queues.push_back(std::move(qo));
  }
  o["job_queues"] = std::move(queues);
  serialize_bool_field(o, "prefer_job_queues_for_heavy_tasks", rules.prefer_job_queues_for_heavy_tasks);
  return o;
}

// The thresholds are nested as in endpoints_to_json, using the three keys of
// kModelThresholdFields.
json models_to_json(const ModelRules& rules) {
  json o = json::object();
  serialize_bool_field(o, "enabled", rules.enabled);
  json t = json::object();
  serialize_optional_uint_field(t, "max_fields_per_model", rules.thresholds.max_fields_per_model);
  serialize_optional_uint_field(t, "max_nested_model_depth", rules.thresholds.max_nested_model_depth);
  serialize_optional_uint_field(t, "max_validators_per_model", rules.thresholds.max_validators_per_model);
  o["thresholds"] = std::move(t);
  serialize_str_list_field(o, "allowlist", rules.allowlist);
  return o;
}

}  // namespace

// Exposed outside this file, and also used by call_patterns_to_json for every list of patterns.
// The key names are the same as in kCallPatternFields.
json call_pattern_to_json(const CallPattern& pattern) {
  json o = json::object();
  serialize_str_field(o, "pattern", pattern.pattern);
  serialize_bool_field(o, "is_prefix_match", pattern.is_prefix_match);
  serialize_severity_field(o, "severity", pattern.severity);
  serialize_optional_str_field(o, "category", pattern.category);
  serialize_optional_str_field(o, "suggestion", pattern.suggestion);
  serialize_scope_list_field(o, "allowed_scopes", pattern.allowed_scopes);
  serialize_scope_list_field(o, "forbidden_scopes", pattern.forbidden_scopes);
  return o;
}

// Every section and list is written, whatever its value, so the output spells out the whole policy
// instead of leaving anything to section defaults.
json scaling_policy_to_json(const FastapiScalingPolicy& policy) {
  json o = json::object();
  serialize_str_field(o, "version", policy.version);
  serialize_bool_field(o, "enabled", policy.enabled);
  o["endpoints"] = endpoints_to_json(policy.endpoints);
  o["dependencies"] = dependencies_to_json(policy.dependencies);
  o["lifespan"] = lifespan_to_json(policy.lifespan);
  o["routers"] = routers_to_json(policy.routers);
  o["middleware"] = middleware_to_json(policy.middleware);
  o["background_tasks"] = background_tasks_to_json(policy.background_tasks);
  o["models"] = models_to_json(policy.models);
  o["external_calls"] = call_patterns_to_json(policy.external_calls);
  o["db_query_calls"] = call_patterns_to_json(policy.db_query_calls);
  o["env_call_patterns"] = call_patterns_to_json(policy.env_call_patterns);
  return o;
}

}  // namespace tovik::atlas::fastapi
