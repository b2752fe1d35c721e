// FastapiScalingPolicy: what the FastAPI scaling analysis checks and how strictly. Read from
// `.tovik/fastapi_scaling.yaml` (scaling_policy_file.h) or, without that file, the built-in
// default policy (scaling_policy_defaults.cpp). The YAML and JSON keys are the field names below.
//
// Each section record's member initialisers are its section default: the value the section takes
// when the file leaves the whole section out. A section that is present gets its missing keys one
// by one instead, which differs in four warn/prefer flags (scaling_policy_file.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::atlas::fastapi {

enum class ScalingSeverity : uint8_t { Critical = 0, High = 1, Medium = 2, Low = 3 };

/// The role of the function a call is found in.
enum class ScopeKind : uint8_t { Endpoint = 0, Dependency = 1, Lifespan = 2, Middleware = 3, BackgroundTask = 4 };

/// "Critical", "High", "Medium", "Low": the file's and the JSON form's text.
std::string_view severity_text(ScalingSeverity severity);
/// "endpoint", "dependency", "lifespan", "middleware", "background_task".
std::string_view scope_text(ScopeKind scope);
/// The label finding messages use: "Endpoint", "Dependency", "Lifespan", "Middleware",
/// "BackgroundTask".
std::string_view scope_kind_label(ScopeKind scope);

/// One callee pattern, the element of every pattern list.
struct CallPattern {
  /// Callee text as the call graph records it, e.g. "session.commit".
  std::string pattern;
  /// True: callees beginning with `pattern` match; false: only the exact text.
  bool is_prefix_match = false;
  ScalingSeverity severity = ScalingSeverity::High;
  /// Category given to findings and listed calls, e.g. "db_commit".
  std::optional<std::string> category;
  std::optional<std::string> suggestion;
  /// When non-empty, a match in a scope not listed is reported.
  std::vector<ScopeKind> allowed_scopes;
  /// A match in a listed scope is always reported.
  std::vector<ScopeKind> forbidden_scopes;

  bool operator==(const CallPattern&) const = default;
};

/// Project-wide endpoint limits; absent means the check does not run.
struct EndpointThresholds {
  std::optional<uint64_t> max_sync_endpoints;
  std::optional<uint64_t> max_endpoints_per_module;
  std::optional<uint64_t> max_endpoints_per_router;

  bool operator==(const EndpointThresholds&) const = default;
};

struct EndpointRules {
  bool enabled = true;
  bool warn_on_sync_handlers = true;
  ScalingSeverity sync_handler_severity = ScalingSeverity::Medium;
  std::vector<CallPattern> blocking_calls;
  std::vector<CallPattern> cpu_bound_calls;
  EndpointThresholds thresholds;

  bool operator==(const EndpointRules&) const = default;
};

/// Carried and shown with the routers section; the rules apply `EndpointThresholds`.
struct RouterThresholds {
  std::optional<uint64_t> max_endpoints_per_module;
  std::optional<uint64_t> max_endpoints_per_router;

  bool operator==(const RouterThresholds&) const = default;
};

struct RouterRules {
  bool enabled = true;
  bool warn_on_direct_app_routes = true;
  ScalingSeverity direct_app_route_severity = ScalingSeverity::Medium;
  RouterThresholds thresholds;
  /// Module paths whose routes on the application object are not reported, e.g. "app.main".
  std::vector<std::string> allowed_direct_route_modules;

  bool operator==(const RouterRules&) const = default;
};

struct MiddlewareRules {
  bool enabled = true;
  bool warn_on_base_http_middleware = true;
  ScalingSeverity base_http_middleware_severity = ScalingSeverity::Medium;
  std::optional<uint64_t> max_middleware_layers;
  std::vector<CallPattern> blocking_calls;

  bool operator==(const MiddlewareRules&) const = default;
};

struct LifespanRules {
  bool enabled = true;
  /// Resource kinds whose using modules must define startup or shutdown handlers.
  std::vector<std::string> require_lifespan_for_kinds;
  std::vector<std::string> ignore_modules;

  bool operator==(const LifespanRules&) const = default;
};

/// One resource kind and how its creation is recognised.
struct ResourceKindRule {
  /// Chosen by the policy's author, e.g. "db_engine"; the kind lists refer to it.
  std::string kind;
  std::vector<CallPattern> create_call_patterns;
  /// Module path prefixes the rule is limited to; empty: every module.
  std::vector<std::string> module_prefixes;
  /// Scopes in which creating the resource is allowed; empty: every scope.
  std::vector<ScopeKind> allowed_scopes;
  ScalingSeverity severity_outside_allowed = ScalingSeverity::High;

  bool operator==(const ResourceKindRule&) const = default;
};

struct DependencyRules {
  bool enabled = true;
  std::vector<ResourceKindRule> resources;
  std::vector<std::string> require_yield_for_kinds;
  std::vector<std::string> forbid_inline_resources_in_endpoints;

  bool operator==(const DependencyRules&) const = default;
};

/// A job queue heavy work may be deferred through.
struct JobQueuePattern {
  /// The queue's label, e.g. "celery".
  std::string name;
  /// Package the enqueue functions belong to, e.g. "app.tasks".
  std::string package;
  /// A callee equal to one of these, or to `package` + "." + one of these, enqueues.
  std::vector<std::string> enqueue_functions;

  bool operator==(const JobQueuePattern&) const = default;
};

struct BackgroundTaskRules {
  bool enabled = true;
  std::vector<CallPattern> heavy_call_patterns;
  std::vector<JobQueuePattern> job_queues;
  bool prefer_job_queues_for_heavy_tasks = true;

  bool operator==(const BackgroundTaskRules&) const = default;
};

struct ModelThresholds {
  std::optional<uint64_t> max_fields_per_model;
  std::optional<uint64_t> max_nested_model_depth;
  std::optional<uint64_t> max_validators_per_model;

  bool operator==(const ModelThresholds&) const = default;
};

struct ModelRules {
  bool enabled = true;
  ModelThresholds thresholds;
  std::vector<std::string> allowlist;

  bool operator==(const ModelRules&) const = default;
};

/// The whole policy. The three pattern lists are empty here: only the built-in default policy
/// fills them; a file that leaves one out gets an empty list.
struct FastapiScalingPolicy {
  std::string version;
  bool enabled = true;
  EndpointRules endpoints;
  DependencyRules dependencies;
  LifespanRules lifespan;
  RouterRules routers;
  MiddlewareRules middleware;
  BackgroundTaskRules background_tasks;
  ModelRules models;
  std::vector<CallPattern> external_calls;
  std::vector<CallPattern> db_query_calls;
  std::vector<CallPattern> env_call_patterns;

  bool operator==(const FastapiScalingPolicy&) const = default;
};

/// The policy used when the project has no `fastapi_scaling.yaml`, built afresh on every call.
FastapiScalingPolicy default_scaling_policy();

}  // namespace tovik::atlas::fastapi
