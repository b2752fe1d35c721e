// FastapiScalingReport: what the scaling findings engine returns for one project: endpoint
// statistics, the violations of the policy's rules and the lists of findings that describe where
// the project touches middleware, resources, external systems, auth and tests. Its JSON form is in
// scaling_report_json.h; the engine that fills it in scaling_findings.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atlas/fastapi/scaling_policy.h"

namespace tovik::atlas::fastapi {

struct ScalingStats {
  /// Every analysed definition, whatever its kind.
  uint64_t total_definitions = 0;
  uint64_t total_endpoints = 0;
  uint64_t async_endpoints = 0;
  uint64_t sync_endpoints = 0;
  /// Distinct module paths holding an endpoint (the empty path counts as one).
  uint64_t modules_with_endpoints = 0;

  bool operator==(const ScalingStats&) const = default;
};

/// One broken rule.
struct ScalingViolation {
  ScopeKind scope = ScopeKind::Endpoint;
  ScalingSeverity severity = ScalingSeverity::Medium;
  std::string message;
  /// The offending definition's file and qualified name; absent for project-wide findings.
  std::optional<std::string> file_path;
  std::optional<std::string> qualified_name;
  std::optional<std::string> suggestion;
  /// The rule's id ("sync_handler") or the matching call pattern's category.
  std::optional<std::string> category;

  bool operator==(const ScalingViolation&) const = default;
};

/// A heavy call made by an endpoint.
struct BackgroundInsight {
  std::string qualified_name;
  std::string file_path;
  std::string heavy_call;
  std::string matched_pattern;
  bool enqueued_via_job_queue = false;
  /// Always the negation of `enqueued_via_job_queue`.
  bool is_inline_heavy_call = true;

  bool operator==(const BackgroundInsight&) const = default;
};

struct ResourceUsage {
  std::string qualified_name;
  std::string file_path;

  bool operator==(const ResourceUsage&) const = default;
};

/// A resource kind created in a module, with the first definition that created it there.
struct LifespanMapEntry {
  std::string resource_kind;
  std::string module;
  ResourceUsage first_usage;
  bool has_lifespan_handler = false;

  bool operator==(const LifespanMapEntry&) const = default;
};

/// A call that matched a configured pattern.
struct CallHit {
  std::string callee;
  std::string pattern;
  std::optional<std::string> category;
  ScalingSeverity severity = ScalingSeverity::High;

  bool operator==(const CallHit&) const = default;
};

/// One middleware function.
struct MiddlewareStackEntry {
  std::string qualified_name;
  std::string file_path;
  std::optional<std::string> router_name;
  bool is_async = false;
  uint64_t line_start = 0;
  uint64_t line_end = 0;
  std::vector<CallHit> blocking_calls;

  bool operator==(const MiddlewareStackEntry&) const = default;
};

/// A database commit made by an endpoint.
struct SideEffect {
  std::string qualified_name;
  std::string file_path;
  std::string callee;
  /// Always "commit".
  std::string category;

  bool operator==(const SideEffect&) const = default;
};

/// How authentication and authorisation reach one endpoint.
struct AuthWiring {
  std::string qualified_name;
  std::string file_path;
  bool has_security_dependency = false;
  uint64_t security_dependency_count = 0;
  /// Sorted by byte value, without repeats.
  std::vector<std::string> security_dependencies;
  bool has_oauth2_provider = false;
  bool has_jwt = false;
  /// In discovery order, repeats kept.
  std::vector<std::string> jwt_calls;
  bool has_permission_checks = false;
  /// In discovery order, repeats kept.
  std::vector<std::string> permission_dependencies;
  bool has_custom_exception_handler = false;
  bool has_http_exception = false;

  bool operator==(const AuthWiring&) const = default;
};

/// An endpoint call that matched a pattern of `external_calls`, `db_query_calls` or
/// `env_call_patterns`.
struct PatternCallHit {
  std::string qualified_name;
  std::string file_path;
  std::string callee;
  std::string pattern;
  std::optional<std::string> category;
  ScalingSeverity severity = ScalingSeverity::High;

  bool operator==(const PatternCallHit&) const = default;
};

/// A call attributed to an endpoint whose callee contains a database pattern.
struct DbPatternHit {
  std::string qualified_name;
  std::string file_path;
  /// As the call graph records it, "()" endings kept.
  std::string callee;
  /// The pattern's category, or "db_query".
  std::string category;
  ScalingSeverity severity = ScalingSeverity::High;

  bool operator==(const DbPatternHit&) const = default;
};

/// A settings class and the environment reads made in its module on its behalf.
struct ConfigEnvLink {
  std::string settings_name;
  std::string file_path;
  /// Never empty.
  std::vector<CallHit> env_hits;

  bool operator==(const ConfigEnvLink&) const = default;
};

/// A call to an endpoint from test code.
struct EndpointTestLink {
  std::string endpoint;
  std::string endpoint_file;
  std::string test_caller;
  std::string test_file;
  uint64_t call_line = 0;

  bool operator==(const EndpointTestLink&) const = default;
};

struct FastapiScalingReport {
  std::string policy_version;
  ScalingStats stats;
  std::vector<ScalingViolation> violations;
  std::vector<BackgroundInsight> background_insights;
  std::vector<LifespanMapEntry> lifespan_map;
  std::vector<MiddlewareStackEntry> middleware_stack;
  std::vector<SideEffect> side_effects;
  std::vector<AuthWiring> auth_wiring;
  std::vector<PatternCallHit> external_calls;
  std::vector<PatternCallHit> db_queries;
  std::vector<DbPatternHit> db_patterns;
  std::vector<PatternCallHit> env_links;
  std::vector<ConfigEnvLink> config_env_links;
  std::vector<EndpointTestLink> test_links;

  bool operator==(const FastapiScalingReport&) const = default;
};

}  // namespace tovik::atlas::fastapi
