// The JSON form of a scaling report, written in the order of the report's fields.
#include "atlas/fastapi/scaling_report_json.h"

#include "atlas/fastapi/scaling_json_fields.h"

namespace tovik::atlas::fastapi {
namespace {

using nlohmann::json;

// Builds the array in vector order, one object per record filled by `write`, and stores it under
// `key`; an empty vector still writes the key with an empty array. Assigning replaces any value
// already under that key, so calling it twice with the same key keeps only the last list.
template <typename Record, typename Write>
void serialize_list(json& object, std::string_view key, const std::vector<Record>& records, Write write) {
  json array = json::array();
  for (const Record& r : records) {
    json o = json::object();
    write(o, r);
    array.push_back(std::move(o));
  }
  object[std::string(key)] = std::move(array);
}

// Shared by the middleware `blocking_calls` and the settings `env_hits` lists, so both nested
// arrays have the same four keys; changing this changes both.
void write_call_hit(json& o, const CallHit& hit) {
  serialize_str_field(o, "callee", hit.callee);
  serialize_str_field(o, "pattern", hit.pattern);
  serialize_optional_str_field(o, "category", hit.category);
  serialize_severity_field(o, "severity", hit.severity);
}

// Shared by `external_calls`, `db_queries` and `env_links`, so those three arrays always have the
// same record shape; a key added here appears in all three.
void write_pattern_call_hit(json& o, const PatternCallHit& hit) {
  serialize_str_field(o, "qualified_name", hit.qualified_name);
  serialize_str_field(o, "file_path", hit.file_path);
  serialize_str_field(o, "callee", hit.callee);
  serialize_str_field(o, "pattern", hit.pattern);
  serialize_optional_str_field(o, "category", hit.category);
  serialize_severity_field(o, "severity", hit.severity);
}

void write_violation(json& o, const ScalingViolation& v) {
  // The scope has no field helper; its text form comes from `serialize_scope_kind` and is assigned
  // directly.
  o["scope"] = serialize_scope_kind(v.scope);
  serialize_severity_field(o, "severity", v.severity);
  serialize_str_field(o, "message", v.message);
  serialize_optional_str_field(o, "file_path", v.file_path);
  serialize_optional_str_field(o, "qualified_name", v.qualified_name);
  serialize_optional_str_field(o, "suggestion", v.suggestion);
  serialize_optional_str_field(o, "category", v.category);
}

void write_background_insight(json& o, const BackgroundInsight& b) {
  serialize_str_field(o, "qualified_name", b.qualified_name);
  serialize_str_field(o, "file_path", b.file_path);
  serialize_str_field(o, "heavy_call", b.heavy_call);
  serialize_str_field(o, "matched_pattern", b.matched_pattern);
  serialize_bool_field(o, "enqueued_via_job_queue", b.enqueued_via_job_queue);
  // Both flags are written even though one is the negation of the other, so readers of either key
  // see a value.
  serialize_bool_field(o, "is_inline_heavy_call", b.is_inline_heavy_call);
}

}  // namespace

void serialize_lifespan_map(json& object, const std::vector<LifespanMapEntry>& entries) {
  serialize_list(object, "lifespan_map", entries, [](json& o, const LifespanMapEntry& e) {
    serialize_str_field(o, "resource_kind", e.resource_kind);
    serialize_str_field(o, "module", e.module);
    // `first_usage` stays a nested object with its own two keys rather than being flattened into
    // the entry.
    json usage = json::object();
    serialize_str_field(usage, "qualified_name", e.first_usage.qualified_name);
    serialize_str_field(usage, "file_path", e.first_usage.file_path);
    o["first_usage"] = std::move(usage);
    serialize_bool_field(o, "has_lifespan_handler", e.has_lifespan_handler);
  });
}

void serialize_middleware_stack(json& object, const std::vector<MiddlewareStackEntry>& entries) {
  serialize_list(object, "middleware_stack", entries, [](json& o, const MiddlewareStackEntry& e) {
    serialize_str_field(o, "qualified_name", e.qualified_name);
    serialize_str_field(o, "file_path", e.file_path);
    serialize_optional_str_field(o, "router_name", e.router_name);
    serialize_bool_field(o, "is_async", e.is_async);
    serialize_uint_field(o, "line_start", e.line_start);
    serialize_uint_field(o, "line_end", e.line_end);
    // A nested call to the same list writer puts `blocking_calls` inside the entry object `o`, not
    // in the top-level report object.
    serialize_list(o, "blocking_calls", e.blocking_calls, write_call_hit);
  });
}

void serialize_side_effects(json& object, const std::vector<SideEffect>& entries) {
  serialize_list(object, "side_effects", entries, [](json& o, const SideEffect& e) {
    serialize_str_field(o, "qualified_name", e.qualified_name);
    serialize_str_field(o, "file_path", e.file_path);
    serialize_str_field(o, "callee", e.callee);
    serialize_str_field(o, "category", e.category);
  });
}

void serialize_auth_wiring(json& object, const std::vector<AuthWiring>& entries) {
  serialize_list(object, "auth_wiring", entries, [](json& o, const AuthWiring& a) {
    serialize_str_field(o, "qualified_name", a.qualified_name);
    serialize_str_field(o, "file_path", a.file_path);
    serialize_bool_field(o, "has_security_dependency", a.has_security_dependency);
    serialize_uint_field(o, "security_dependency_count", a.security_dependency_count);
    serialize_str_list_field(o, "security_dependencies", a.security_dependencies);
    serialize_bool_field(o, "has_oauth2_provider", a.has_oauth2_provider);
    serialize_bool_field(o, "has_jwt", a.has_jwt);
    serialize_str_list_field(o, "jwt_calls", a.jwt_calls);
    serialize_bool_field(o, "has_permission_checks", a.has_permission_checks);
    serialize_str_list_field(o, "permission_dependencies", a.permission_dependencies);
    serialize_bool_field(o, "has_custom_exception_handler", a.has_custom_exception_handler);
    serialize_bool_field(o, "has_http_exception", a.has_http_exception);
  });
}

void serialize_external_calls(json& object, const std::vector<PatternCallHit>& entries) {
  serialize_list(object, "external_calls", entries, write_pattern_call_hit);
}

void serialize_db_queries(json& object, const std::vector<PatternCallHit>& entries) {
  serialize_list(object, "db_queries", entries, write_pattern_call_hit);
}

void serialize_db_patterns(json& object, const std::vector<DbPatternHit>& entries) {
  serialize_list(object, "db_patterns", entries, [](json& o, const DbPatternHit& h) {
    serialize_str_field(o, "qualified_name", h.qualified_name);
    serialize_str_field(o, "file_path", h.file_path);
    serialize_str_field(o, "callee", h.callee);
    serialize_str_field(o, "category", h.category);
    serialize_severity_field(o, "severity", h.severity);
  });
}

void serialize_env_links(json& object, const std::vector<PatternCallHit>& entries) {
  serialize_list(object, "env_links", entries, write_pattern_call_hit);
}

void serialize_config_env_links(json& object, const std::vector<ConfigEnvLink>& entries) {
  serialize_list(object, "config_env_links", entries, [](json& o, const ConfigEnvLink& l) {
    serialize_str_field(o, "settings_name", l.settings_name);
    serialize_str_field(o, "file_path", l.file_path);
    // `env_hits` is written through the same nested-list path as the middleware blocking calls.
    serialize_list(o, "env_hits", l.env_hits, write_call_hit);
  });
}

void serialize_test_links(json& object, const std::vector<EndpointTestLink>& entries) {
  serialize_list(object, "test_links", entries, [](json& o, const EndpointTestLink& t) {
    serialize_str_field(o, "endpoint", t.endpoint);
    serialize_str_field(o, "endpoint_file", t.endpoint_file);
    serialize_str_field(o, "test_caller", t.test_caller);
    serialize_str_field(o, "test_file", t.test_file);
    serialize_uint_field(o, "call_line", t.call_line);
  });
}

// Builds one object per report: the policy version, the stats as a nested object assembled first
// and then moved in, then every list through its writer. Each list key is written even when its
// vector is empty.
json scaling_report_to_json(const FastapiScalingReport& report) {
  json o = json::object();
  serialize_str_field(o, "policy_version", report.policy_version);
  json stats = json::object();
  serialize_uint_field(stats, "total_definitions", report.stats.total_definitions);
  serialize_uint_field(stats, "total_endpoints", report.stats.total_endpoints);
  serialize_uint_field(stats, "async_endpoints", report.stats.async_endpoints);
  serialize_uint_field(stats, "sync_endpoints", report.stats.sync_endpoints);
  serialize_uint_field(stats, "modules_with_endpoints", report.stats.modules_with_endpoints);
  o["stats"] = std::move(stats);
  serialize_list(o, "violations", report.violations, write_violation);
  serialize_list(o, "background_insights", report.background_insights, write_background_insight);
  serialize_lifespan_map(o, report.lifespan_map);
  serialize_middleware_stack(o, report.middleware_stack);
  serialize_side_effects(o, report.side_effects);
  serialize_auth_wiring(o, report.auth_wiring);
  serialize_external_calls(o, report.external_calls);
  serialize_db_queries(o, report.db_queries);
  serialize_db_patterns(o, report.db_patterns);
  serialize_env_links(o, report.env_links);
  serialize_config_env_links(o, report.config_env_links);
  serialize_test_links(o, report.test_links);
  return o;
}

}  // namespace tovik::atlas::fastapi
