// The field tables of the scaling policy records and the loading of the file around them.
//
// Two layers of defaults: a section missing from the root mapping takes its section default (the
// records' member initialisers, which the built-in policy uses too), while a section that is
// written starts from `present(...)`: the same values with its warn/prefer flag off, so that only
// flags the author writes are on.
#include "atlas/fastapi/scaling_policy_file.h"

#include <sys/stat.h>

#include <array>
#include <string>
#include <utility>

#include "core/contained_read.h"
#include "core/text.h"
#include "core/yaml/decode.h"
#include "core/yaml/reader.h"

namespace tovik::atlas::fastapi {
namespace {

using core::yaml::Decoded;
using core::yaml::EnumText;
using core::yaml::FieldSpec;
using core::yaml::Node;
using core::yaml::Path;
using core::yaml::store;

// The error text used when read_document finds no document, for example in an empty source.
constexpr std::string_view kNoDocumentMessage = "EOF while parsing a value";
// A relative path. It is joined onto the root for the reported path and also handed to
// read_utf8_below, so both name the same file.
constexpr std::string_view kPolicyBelowRoot = ".tovik/fastapi_scaling.yaml";

// The spellings decode_enum matches for a severity. A value outside this table is refused, and the
// error carries the "enum ScalingSeverity" name.
constexpr std::array<EnumText<ScalingSeverity>, 4> kSeverities{{{"Critical", ScalingSeverity::Critical},
                                                                {"High", ScalingSeverity::High},
                                                                {"Medium", ScalingSeverity::Medium},
                                                                {"Low", ScalingSeverity::Low}}};

// The snake_case spellings of ScopeKind in YAML. A value outside these five is refused like an
// unknown severity.
constexpr std::array<EnumText<ScopeKind>, 5> kScopes{{{"endpoint", ScopeKind::Endpoint},
                                                     {"dependency", ScopeKind::Dependency},
                                                     {"lifespan", ScopeKind::Lifespan},
                                                     {"middleware", ScopeKind::Middleware},
                                                     {"background_task", ScopeKind::BackgroundTask}}};

// These adapters give every decoder the same (Node, Path) signature, so that store<> and
// decode_list can take any of them by name.
Decoded<std::string> text(const Node& n, const Path& p) { return core::yaml::decode_text(n, p); }
/// A text or null (~, null or nothing written): null is absent.
Decoded<std::optional<std::string>> optional_text(const Node& n, const Path& p) {
  // The null check must come before decode_text, so that an explicit null becomes nullopt instead
  // of being decoded as text. Non-scalars fall through to decode_text, which reports them.
  if (n.is_scalar() && core::yaml::classify(n) == core::yaml::ScalarClass::Null) return std::nullopt;
  auto t = core::yaml::decode_text(n, p);
  // The decode error is passed on unchanged, keeping the path at which it arose.
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}
Decoded<bool> boolean(const Node& n, const Path& p) { return core::yaml::decode_bool(n, p); }
// Decodes through decode_optional_u64, which keeps a written null apart from a number.
Decoded<std::optional<uint64_t>> limit(const Node& n, const Path& p) { return core::yaml::decode_optional_u64(n, p); }
Decoded<std::vector<std::string>> texts(const Node& n, const Path& p) { return core::yaml::decode_text_list(n, p); }
Decoded<ScalingSeverity> severity(const Node& n, const Path& p) {
  return core::yaml::decode_enum<ScalingSeverity>(n, p, kSeverities, "enum ScalingSeverity");
}
Decoded<ScopeKind> scope(const Node& n, const Path& p) {
  return core::yaml::decode_enum<ScopeKind>(n, p, kScopes, "enum ScopeKind");
}
// A scope list is decoded one element at a time through scope. One bad entry fails the whole list.
Decoded<std::vector<ScopeKind>> scopes(const Node& n, const Path& p) { return core::yaml::decode_list(n, p, scope); }

// Each row gives the YAML key, whether the key is required, and a store that decodes the node into
// that member. Only pattern is required. The array size must equal the number of rows.
constexpr std::array<FieldSpec<CallPattern>, 7> kCallPatternFields{{
    {"pattern", true, store<&CallPattern::pattern, text, CallPattern>},
    {"is_prefix_match", false, store<&CallPattern::is_prefix_match, boolean, CallPattern>},
    {"severity", false, store<&CallPattern::severity, severity, CallPattern>},
    {"category", false, store<&CallPattern::category, optional_text, CallPattern>},
    {"suggestion", false, store<&CallPattern::suggestion, optional_text, CallPattern>},
    {"allowed_scopes", false, store<&CallPattern::allowed_scopes, scopes, CallPattern>},
    {"forbidden_scopes", false, store<&CallPattern::forbidden_scopes, scopes, CallPattern>},
}};
Decoded<CallPattern> call_pattern(const Node& n, const Path& p) {
  // The start object is {}, so a file pattern takes CallPattern's own initialisers. Leaving out
  // is_prefix_match gives CallPattern's default, not the true that the built-in tables set.
  return core::yaml::decode_struct<CallPattern>(n, p, "struct CallPattern", kCallPatternFields, {});
}
Decoded<std::vector<CallPattern>> call_patterns(const Node& n, const Path& p) {
  return core::yaml::decode_list(n, p, call_pattern);
}

// All three thresholds are optional limits. A thresholds mapping that is written but empty keeps
// EndpointThresholds' initialisers.
constexpr std::array<FieldSpec<EndpointThresholds>, 3> kEndpointThresholdFields{{
    {"max_sync_endpoints", false, store<&EndpointThresholds::max_sync_endpoints, limit, EndpointThresholds>},
    {"max_endpoints_per_module", false,
     store<&EndpointThresholds::max_endpoints_per_module, limit, EndpointThresholds>},
    {"max_endpoints_per_router", false,
     store<&EndpointThresholds::max_endpoints_per_router, limit, EndpointThresholds>},
}};
Decoded<EndpointThresholds> endpoint_thresholds(const Node& n, const Path& p) {
  return core::yaml::decode_struct<EndpointThresholds>(n, p, "struct EndpointThresholds", kEndpointThresholdFields,
                                                       {});
}

constexpr std::array<FieldSpec<EndpointRules>, 6> kEndpointFields{{
    {"enabled", false, store<&EndpointRules::enabled, boolean, EndpointRules>},
    {"warn_on_sync_handlers", false, store<&EndpointRules::warn_on_sync_handlers, boolean, EndpointRules>},
    {"sync_handler_severity", false, store<&EndpointRules::sync_handler_severity, severity, EndpointRules>},
    {"blocking_calls", false, store<&EndpointRules::blocking_calls, call_patterns, EndpointRules>},
    {"cpu_bound_calls", false, store<&EndpointRules::cpu_bound_calls, call_patterns, EndpointRules>},
    {"thresholds", false, store<&EndpointRules::thresholds, endpoint_thresholds, EndpointRules>},
}};
// Example: writing `endpoints: {enabled: true}` yields warn_on_sync_handlers false. Leaving
// `endpoints` out keeps the section default.
Decoded<EndpointRules> endpoints(const Node& n, const Path& p) {
  EndpointRules present;
  present.warn_on_sync_handlers = false;
  // The present object is moved in as the starting value. Any key the file writes then overwrites
  // it, including warn_on_sync_handlers: true.
  return core::yaml::decode_struct<EndpointRules>(n, p, "struct EndpointRules", kEndpointFields, std::move(present));
}

constexpr std::array<FieldSpec<RouterThresholds>, 2> kRouterThresholdFields{{
    {"max_endpoints_per_module", false, store<&RouterThresholds::max_endpoints_per_module, limit, RouterThresholds>},
    {"max_endpoints_per_router", false, store<&RouterThresholds::max_endpoints_per_router, limit, RouterThresholds>},
}};
// Starts from RouterThresholds' initialisers, as the other threshold decoders do.
Decoded<RouterThresholds> router_thresholds(const Node& n, const Path& p) {
  return core::yaml::decode_struct<RouterThresholds>(n, p, "struct RouterThresholds", kRouterThresholdFields, {});
}

constexpr std::array<FieldSpec<RouterRules>, 5> kRouterFields{{
    {"enabled", false, store<&RouterRules::enabled, boolean, RouterRules>},
    {"warn_on_direct_app_routes", false, store<&RouterRules::warn_on_direct_app_routes, boolean, RouterRules>},
    {"direct_app_route_severity", false, store<&RouterRules::direct_app_route_severity, severity, RouterRules>},
    {"thresholds", false, store<&RouterRules::thresholds, router_thresholds, RouterRules>},
    {"allowed_direct_route_modules", false, store<&RouterRules::allowed_direct_route_modules, texts, RouterRules>},
}};
// Same two-layer scheme as endpoints: only warn_on_direct_app_routes is turned off before
// decoding.
Decoded<RouterRules> routers(const Node& n, const Path& p) {
  RouterRules present;
  present.warn_on_direct_app_routes = false;
  return core::yaml::decode_struct<RouterRules>(n, p, "struct RouterRules", kRouterFields, std::move(present));
}

constexpr std::array<FieldSpec<MiddlewareRules>, 5> kMiddlewareFields{{
    {"enabled", false, store<&MiddlewareRules::enabled, boolean, MiddlewareRules>},
    {"warn_on_base_http_middleware", false,
     store<&MiddlewareRules::warn_on_base_http_middleware, boolean, MiddlewareRules>},
    {"base_http_middleware_severity", false,
     store<&MiddlewareRules::base_http_middleware_severity, severity, MiddlewareRules>},
    {"max_middleware_layers", false, store<&MiddlewareRules::max_middleware_layers, limit, MiddlewareRules>},
    {"blocking_calls", false, store<&MiddlewareRules::blocking_calls, call_patterns, MiddlewareRules>},
}};
// Only warn_on_base_http_middleware is turned off. The severity, layer limit and blocking calls
// keep MiddlewareRules' initialisers unless written.
Decoded<MiddlewareRules> middleware(const Node& n, const Path& p) {
  MiddlewareRules present;
  present.warn_on_base_http_middleware = false;
  return core::yaml::decode_struct<MiddlewareRules>(n, p, "struct MiddlewareRules", kMiddlewareFields,
                                                    std::move(present));
}

constexpr std::array<FieldSpec<LifespanRules>, 3> kLifespanFields{{
    {"enabled", false, store<&LifespanRules::enabled, boolean, LifespanRules>},
    {"require_lifespan_for_kinds", false, store<&LifespanRules::require_lifespan_for_kinds, texts, LifespanRules>},
    {"ignore_modules", false, store<&LifespanRules::ignore_modules, texts, LifespanRules>},
}};
// No flag is turned off here, so a written lifespan section starts from LifespanRules' own
// initialisers.
Decoded<LifespanRules> lifespan(const Node& n, const Path& p) {
  return core::yaml::decode_struct<LifespanRules>(n, p, "struct LifespanRules", kLifespanFields, {});
}

// Only kind is required. An entry without it fails, and that fails the resources list and the
// whole file.
constexpr std::array<FieldSpec<ResourceKindRule>, 5> kResourceFields{{
    {"kind", true, store<&ResourceKindRule::kind, text, ResourceKindRule>},
    {"create_call_patterns", false, store<&ResourceKindRule::create_call_patterns, call_patterns, ResourceKindRule>},
    {"module_prefixes", false, store<&ResourceKindRule::module_prefixes, texts, ResourceKindRule>},
    {"allowed_scopes", false, store<&ResourceKindRule::allowed_scopes, scopes, ResourceKindRule>},
    {"severity_outside_allowed", false,
     store<&ResourceKindRule::severity_outside_allowed, severity, ResourceKindRule>},
}};
// Each resource starts from ResourceKindRule's initialisers, so its allowed_scopes and severity
// default when they are not written.
Decoded<ResourceKindRule> resource(const Node& n, const Path& p) {
  return core::yaml::decode_struct<ResourceKindRule>(n, p, "struct ResourceKindRule", kResourceFields, {});
}
Decoded<std::vector<ResourceKindRule>> resources(const Node& n, const Path& p) {
  return core::yaml::decode_list(n, p, resource);
}

constexpr std::array<FieldSpec<DependencyRules>, 4> kDependencyFields{{
    {"enabled", false, store<&DependencyRules::enabled, boolean, DependencyRules>},
    {"resources", false, store<&DependencyRules::resources, resources, DependencyRules>},
    {"require_yield_for_kinds", false, store<&DependencyRules::require_yield_for_kinds, texts, DependencyRules>},
    {"forbid_inline_resources_in_endpoints", false,
     store<&DependencyRules::forbid_inline_resources_in_endpoints, texts, DependencyRules>},
}};
// Like lifespan, a written dependencies section starts from DependencyRules' initialisers, with
// nothing turned off first.
Decoded<DependencyRules> dependencies(const Node& n, const Path& p) {
  return core::yaml::decode_struct<DependencyRules>(n, p, "struct DependencyRules", kDependencyFields, {});
}

// Both name and package are required. A queue missing either fails, and no partial list is kept.
constexpr std::array<FieldSpec<JobQueuePattern>, 3> kJobQueueFields{{
    {"name", true, store<&JobQueuePattern::name, text, JobQueuePattern>},
    {"package", true, store<&JobQueuePattern::package, text, JobQueuePattern>},
    {"enqueue_functions", false, store<&JobQueuePattern::enqueue_functions, texts, JobQueuePattern>},
}};
Decoded<JobQueuePattern> job_queue(const Node& n, const Path& p) {
  return core::yaml::decode_struct<JobQueuePattern>(n, p, "struct JobQueuePattern", kJobQueueFields, {});
}
Decoded<std::vector<JobQueuePattern>> job_queues(const Node& n, const Path& p) {
  return core::yaml::decode_list(n, p, job_queue);
}

constexpr std::array<FieldSpec<BackgroundTaskRules>, 4> kBackgroundFields{{
    {"enabled", false, store<&BackgroundTaskRules::enabled, boolean, BackgroundTaskRules>},
    {"heavy_call_patterns", false,
     store<&BackgroundTaskRules::heavy_call_patterns, call_patterns, BackgroundTaskRules>},
    {"job_queues", false, store<&BackgroundTaskRules::job_queues, job_queues, BackgroundTaskRules>},
    {"prefer_job_queues_for_heavy_tasks", false,
     store<&BackgroundTaskRules::prefer_job_queues_for_heavy_tasks, boolean, BackgroundTaskRules>},
}};
// Only prefer_job_queues_for_heavy_tasks is turned off. Here it is a prefer flag rather than a
// warn flag, but the same present-section rule applies.
Decoded<BackgroundTaskRules> background_tasks(const Node& n, const Path& p) {
  BackgroundTaskRules present;
  present.prefer_job_queues_for_heavy_tasks = false;
  return core::yaml::decode_struct<BackgroundTaskRules>(n, p, "struct BackgroundTaskRules", kBackgroundFields,
                                                        std::move(present));
}

constexpr std::array<FieldSpec<ModelThresholds>, 3> kModelThresholdFields{{
    {"max_fields_per_model", false, store<&ModelThresholds::max_fields_per_model, limit, ModelThresholds>},
    {"max_nested_model_depth", false, store<&ModelThresholds::max_nested_model_depth, limit, ModelThresholds>},
    {"max_validators_per_model", false, store<&ModelThresholds::max_validators_per_model, limit, ModelThresholds>},
}};
Decoded<ModelThresholds> model_thresholds(const Node& n, const Path& p) {
  return core::yaml::decode_struct<ModelThresholds>(n, p, "struct ModelThresholds", kModelThresholdFields, {});
}

constexpr std::array<FieldSpec<ModelRules>, 3> kModelFields{{
    {"enabled", false, store<&ModelRules::enabled, boolean, ModelRules>},
    {"thresholds", false, store<&ModelRules::thresholds, model_thresholds, ModelRules>},
    {"allowlist", false, store<&ModelRules::allowlist, texts, ModelRules>},
}};
// A written models section starts from ModelRules' own initialisers.
Decoded<ModelRules> models(const Node& n, const Path& p) {
  return core::yaml::decode_struct<ModelRules>(n, p, "struct ModelRules", kModelFields, {});
}

// The root table. Only version is required, and the three project-wide lists share the
// call_patterns decoder. The array size must equal the row count.
constexpr std::array<FieldSpec<FastapiScalingPolicy>, 12> kPolicyFields{{
    {"version", true, store<&FastapiScalingPolicy::version, text, FastapiScalingPolicy>},
    {"enabled", false, store<&FastapiScalingPolicy::enabled, boolean, FastapiScalingPolicy>},
    {"endpoints", false, store<&FastapiScalingPolicy::endpoints, endpoints, FastapiScalingPolicy>},
    {"dependencies", false, store<&FastapiScalingPolicy::dependencies, dependencies, FastapiScalingPolicy>},
    {"lifespan", false, store<&FastapiScalingPolicy::lifespan, lifespan, FastapiScalingPolicy>},
    {"routers", false, store<&FastapiScalingPolicy::routers, routers, FastapiScalingPolicy>},
    {"middleware", false, store<&FastapiScalingPolicy::middleware, middleware, FastapiScalingPolicy>},
    {"background_tasks", false,
     store<&FastapiScalingPolicy::background_tasks, background_tasks, FastapiScalingPolicy>},
    {"models", false, store<&FastapiScalingPolicy::models, models, FastapiScalingPolicy>},
    {"external_calls", false, store<&FastapiScalingPolicy::external_calls, call_patterns, FastapiScalingPolicy>},
    {"db_query_calls", false, store<&FastapiScalingPolicy::db_query_calls, call_patterns, FastapiScalingPolicy>},
    {"env_call_patterns", false,
     store<&FastapiScalingPolicy::env_call_patterns, call_patterns, FastapiScalingPolicy>},
}};

}  // namespace

// A pure path join. Nothing on disk is checked here.
std::filesystem::path scaling_policy_path(const std::filesystem::path& project_root) {
  return project_root / kPolicyBelowRoot;
}

std::expected<FastapiScalingPolicy, core::yaml::YamlError> parse_scaling_policy_yaml(std::string_view source) {
  // The outer error is a YAML read failure, such as a syntax error. An empty optional inside means
  // the source held no document.
  auto doc = core::yaml::read_document(source);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // This error carries only the message. Its other two fields are left value-initialised.
  if (!doc->has_value()) return std::unexpected(core::yaml::YamlError{std::string(kNoDocumentMessage), {}, {}});
  // Three dereferences unwrap the expected, the optional and the pointer-like handle to the root
  // node. The root starts from FastapiScalingPolicy{}, not default_scaling_policy(), so a file
  // without external_calls takes the struct's initialiser, not the list patterns() builds.
  return core::yaml::decode_struct<FastapiScalingPolicy>(***doc, Path::root(), "struct FastapiScalingPolicy",
                                                         kPolicyFields, FastapiScalingPolicy{});
}

std::expected<FastapiScalingPolicy, core::AtlasError> load_fastapi_scaling_policy(
    const std::filesystem::path& project_root) {
  const std::filesystem::path path = scaling_policy_path(project_root);
  struct stat st{};
  // Any stat failure falls back to the built-in policy, not only a missing file. Because stat
  // follows links, a dangling link also counts as absent.
  if (::stat(path.c_str(), &st) != 0) return default_scaling_policy();
  // Read as the project's other settings files are: no waiting on a FIFO, nothing but a regular
  // file (a folder in its place is EISDIR), and no link that leads out of the project.
  auto text = core::read_utf8_below(project_root, kPolicyBelowRoot);
  // The read failure's text is wrapped with the joined path, so the error names the file.
  if (!text) return std::unexpected(core::atlas_errors::AnalysisConfig{path, std::move(text.error())});
  auto policy = parse_scaling_policy_yaml(*text);
  // The YAML error is flattened to text with to_string before it is wrapped with the path.
  if (!policy) return std::unexpected(core::atlas_errors::AnalysisConfig{path, policy.error().to_string()});
  return std::move(*policy);
}

}  // namespace tovik::atlas::fastapi
