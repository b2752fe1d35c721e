// The scaling policy file: the built-in default policy, the two layers of defaults (a section left
// out versus a section written without some keys), required keys and the fixed message forms,
// hostile documents, and the loader's choice between file and defaults.
#include "atlas/fastapi/scaling_policy_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_tree.h"

namespace tovik::atlas::fastapi {
namespace {

// Parses text that is expected to be valid and returns the policy. On failure it records a
// non-fatal failure showing the text and the parser's message, then returns a default-constructed
// policy so the rest of the test can still run. The ternary makes sure error() is only read when
// there is no value.
FastapiScalingPolicy parse_ok(std::string_view text) {
  auto policy = parse_scaling_policy_yaml(text);
  EXPECT_TRUE(policy.has_value()) << text << "\n-> " << (policy ? "" : policy.error().to_string());
  return policy ? *policy : FastapiScalingPolicy{};
}

// Mirror of parse_ok for text that must be refused. It returns an empty string when parsing
// unexpectedly succeeds, so a later search for a non-empty message also fails.
std::string parse_error(std::string_view text) {
  auto policy = parse_scaling_policy_yaml(text);
  EXPECT_FALSE(policy.has_value()) << text;
  return policy ? std::string() : policy.error().to_string();
}

// The built-in policy differs from a default-constructed FastapiScalingPolicy: it fills the three
// pattern tables, while the struct defaults leave them empty, as the version-only test below
// shows.
TEST(DefaultScalingPolicy, HoldsTheBuiltInPatternTables) {
  const FastapiScalingPolicy p = default_scaling_policy();
  EXPECT_EQ(p.version, "1.0");
  EXPECT_TRUE(p.enabled);
  // The endpoint section of the built-in policy is exactly the struct defaults of EndpointRules,
  // so changing those defaults also changes the built-in policy.
  EXPECT_EQ(p.endpoints, EndpointRules{});
  EXPECT_TRUE(p.endpoints.warn_on_sync_handlers);
  EXPECT_TRUE(p.routers.warn_on_direct_app_routes);
  EXPECT_TRUE(p.middleware.warn_on_base_http_middleware);
  EXPECT_TRUE(p.background_tasks.prefer_job_queues_for_heavy_tasks);
  // The exact sizes are pinned, so adding or removing a built-in pattern fails here first.
  ASSERT_EQ(p.external_calls.size(), 8u);
  ASSERT_EQ(p.db_query_calls.size(), 12u);
  ASSERT_EQ(p.env_call_patterns.size(), 2u);

  const CallPattern& first = p.external_calls[0];
  EXPECT_EQ(first.pattern, "requests.");
  EXPECT_TRUE(first.is_prefix_match);
  EXPECT_EQ(first.severity, ScalingSeverity::Medium);
  EXPECT_EQ(first.category, "external_http");
  EXPECT_EQ(first.suggestion, "Perform external HTTP work asynchronously or via background jobs where possible");
  // A pattern can be forbidden in some scopes while listing no allowed scopes. An empty allowed
  // list is kept as empty, not filled with every scope.
  EXPECT_EQ(first.forbidden_scopes, std::vector<ScopeKind>{ScopeKind::Endpoint});
  EXPECT_TRUE(first.allowed_scopes.empty());

  // db_query_calls 3..8 repeat external_calls 3..8 exactly.
  for (size_t i = 2; i < 8; ++i) EXPECT_EQ(p.db_query_calls[i], p.external_calls[i]) << i;
  // Index 11 is the last of the twelve database patterns. Unlike the first external pattern, it
  // forbids no scope at all.
  EXPECT_EQ(p.db_query_calls[11].pattern, "sqlalchemy.ext.asyncio.create_async_engine");
  EXPECT_EQ(p.db_query_calls[11].suggestion,
            "Construct async engines once at startup and reuse via dependency injection");
  EXPECT_TRUE(p.db_query_calls[11].forbidden_scopes.empty());
  EXPECT_EQ(p.env_call_patterns[1].pattern, "os.environ.get");
  EXPECT_EQ(p.env_call_patterns[1].suggestion,
            "Centralize environment access in settings classes and avoid scattering os.environ lookups");

  // Counts the patterns, across all three built-in tables, whose forbidden-scope list is
  // non-empty. Every built-in pattern must also be a prefix match.
  size_t forbidden_in_endpoints = 0;
  for (const auto* list : {&p.external_calls, &p.db_query_calls, &p.env_call_patterns}) {
    for (const CallPattern& c : *list) {
      EXPECT_TRUE(c.is_prefix_match) << c.pattern;
      forbidden_in_endpoints += c.forbidden_scopes.empty() ? 0 : 1;
    }
  }
  // Eight of the twenty-two built-in patterns forbid at least one scope. The rest, such as the
  // async-engine pattern checked above, forbid none.
  EXPECT_EQ(forbidden_in_endpoints, 4u + 4u);
}

// First layer of defaults: a section that is left out entirely takes its struct defaults, so
// warn_on_sync_handlers stays true. A pattern list that is left out is empty rather than the
// built-in table.
TEST(ScalingPolicyYaml, OnlyVersionGivesSectionDefaultsAndNoPatterns) {
  // The unquoted scalar 2 is accepted for the string field and stored as the text "2".
  const FastapiScalingPolicy p = parse_ok("version: 2\n");
  FastapiScalingPolicy expected;
  expected.version = "2";
  EXPECT_EQ(p, expected);
  EXPECT_TRUE(p.endpoints.warn_on_sync_handlers);
  EXPECT_TRUE(p.external_calls.empty());
}

TEST(ScalingPolicyYaml, UnquotedNumberVersionIsTakenAsWritten) {
  // The version text is kept exactly as written. An unquoted 1.0 stays "1.0" and is not turned
  // into a number and back into "1".
  EXPECT_EQ(parse_ok("version: 1.0\n").version, "1.0");
}

// Second layer of defaults: once a section is written, every warn flag it does not mention is
// false. This is the opposite of the true it gets when the section is left out.
TEST(ScalingPolicyYaml, PresentSectionsTurnTheirFlagsOff) {
  // Written empty, with nothing after the colon, or with other keys only: the flags are off.
  for (std::string_view body : {"{}", "", "\n  enabled: true"}) {
    std::string text = "version: '1'\n";
    for (const char* section : {"endpoints", "routers", "middleware", "background_tasks"}) {
      text += std::string(section) + ": " + std::string(body) + "\n";
    }
    const FastapiScalingPolicy p = parse_ok(text);
    EXPECT_FALSE(p.endpoints.warn_on_sync_handlers) << body;
    EXPECT_FALSE(p.routers.warn_on_direct_app_routes) << body;
    EXPECT_FALSE(p.middleware.warn_on_base_http_middleware) << body;
    EXPECT_FALSE(p.background_tasks.prefer_job_queues_for_heavy_tasks) << body;
    // Non-flag keys in a written section keep their struct defaults: enabled stays true and the
    // severity stays Medium.
    EXPECT_TRUE(p.endpoints.enabled);
    EXPECT_EQ(p.endpoints.sync_handler_severity, ScalingSeverity::Medium);
  }
}

// One document that sets almost every field. It also mixes block and flow style, uses ~ for absent
// optionals, and carries an unknown nested key inside a pattern entry.
TEST(ScalingPolicyYaml, ReadsEveryRecord) {
  const FastapiScalingPolicy p = parse_ok(R"(
version: "3"
enabled: false
endpoints:
  warn_on_sync_handlers: true
  sync_handler_severity: Low
  blocking_calls:
    - pattern: time.sleep
      is_prefix_match: true
      severity: Critical
      category: blocking
      suggestion: use asyncio.sleep
      allowed_scopes: [background_task]
      forbidden_scopes: [endpoint, middleware]
  thresholds: {max_sync_endpoints: 0, max_endpoints_per_module: ~, max_endpoints_per_router: 7}
dependencies:
  resources:
    - kind: db
      create_call_patterns: [{pattern: create_engine}]
      module_prefixes: [app.db]
      allowed_scopes: [lifespan]
      severity_outside_allowed: Low
    - kind: http
  require_yield_for_kinds: [db]
  forbid_inline_resources_in_endpoints: [http]
lifespan: {require_lifespan_for_kinds: [db], ignore_modules: [app.main]}
routers: {direct_app_route_severity: High, thresholds: {max_endpoints_per_router: 3}, allowed_direct_route_modules: [main]}
middleware: {max_middleware_layers: 2, blocking_calls: [{pattern: x}]}
background_tasks:
  heavy_call_patterns: [{pattern: pandas.}]
  job_queues: [{name: celery, package: app.tasks, enqueue_functions: [send]}]
models: {enabled: false, thresholds: {max_fields_per_model: 10, max_nested_model_depth: 2}, allowlist: [Big]}
external_calls: [{pattern: requests.get, category: ~}]
env_call_patterns:
  - pattern: os.getenv
    unknown_key: {deep: [1, 2]}
)");
  EXPECT_EQ(p.version, "3");
  EXPECT_FALSE(p.enabled);
  EXPECT_TRUE(p.endpoints.warn_on_sync_handlers);
  EXPECT_EQ(p.endpoints.sync_handler_severity, ScalingSeverity::Low);
  ASSERT_EQ(p.endpoints.blocking_calls.size(), 1u);
  const CallPattern& sleep = p.endpoints.blocking_calls[0];
  EXPECT_EQ(sleep.pattern, "time.sleep");
  EXPECT_TRUE(sleep.is_prefix_match);
  EXPECT_EQ(sleep.severity, ScalingSeverity::Critical);
  EXPECT_EQ(sleep.category, "blocking");
  EXPECT_EQ(sleep.suggestion, "use asyncio.sleep");
  EXPECT_EQ(sleep.allowed_scopes, std::vector<ScopeKind>{ScopeKind::BackgroundTask});
  EXPECT_EQ(sleep.forbidden_scopes, (std::vector<ScopeKind>{ScopeKind::Endpoint, ScopeKind::Middleware}));
  // A written 0 is kept as Some(0) and is not confused with a missing limit. The ~ on
  // max_endpoints_per_module gives nullopt.
  EXPECT_EQ(p.endpoints.thresholds.max_sync_endpoints, 0u);
  EXPECT_EQ(p.endpoints.thresholds.max_endpoints_per_module, std::nullopt);
  EXPECT_EQ(p.endpoints.thresholds.max_endpoints_per_router, 7u);

  ASSERT_EQ(p.dependencies.resources.size(), 2u);
  EXPECT_EQ(p.dependencies.resources[0].kind, "db");
  EXPECT_EQ(p.dependencies.resources[0].create_call_patterns[0].pattern, "create_engine");
  // The create pattern was written with only its pattern key. Its other fields take the
  // CallPattern defaults for a written record: not a prefix match, severity High.
  EXPECT_FALSE(p.dependencies.resources[0].create_call_patterns[0].is_prefix_match);
  EXPECT_EQ(p.dependencies.resources[0].create_call_patterns[0].severity, ScalingSeverity::High);
  EXPECT_EQ(p.dependencies.resources[0].module_prefixes, std::vector<std::string>{"app.db"});
  EXPECT_EQ(p.dependencies.resources[0].allowed_scopes, std::vector<ScopeKind>{ScopeKind::Lifespan});
  EXPECT_EQ(p.dependencies.resources[0].severity_outside_allowed, ScalingSeverity::Low);
  // The second resource was written with only kind, so severity_outside_allowed falls back to
  // High.
  EXPECT_EQ(p.dependencies.resources[1].severity_outside_allowed, ScalingSeverity::High);
  EXPECT_EQ(p.dependencies.require_yield_for_kinds, std::vector<std::string>{"db"});
  EXPECT_EQ(p.dependencies.forbid_inline_resources_in_endpoints, std::vector<std::string>{"http"});
  EXPECT_EQ(p.lifespan.ignore_modules, std::vector<std::string>{"app.main"});
  EXPECT_EQ(p.routers.direct_app_route_severity, ScalingSeverity::High);
  EXPECT_EQ(p.routers.thresholds.max_endpoints_per_router, 3u);
  EXPECT_EQ(p.routers.allowed_direct_route_modules, std::vector<std::string>{"main"});
  EXPECT_EQ(p.middleware.max_middleware_layers, 2u);
  EXPECT_EQ(p.middleware.blocking_calls.size(), 1u);
  ASSERT_EQ(p.background_tasks.job_queues.size(), 1u);
  EXPECT_EQ(p.background_tasks.job_queues[0],
            (JobQueuePattern{"celery", "app.tasks", std::vector<std::string>{"send"}}));
  EXPECT_FALSE(p.models.enabled);
  EXPECT_EQ(p.models.thresholds.max_nested_model_depth, 2u);
  // max_validators_per_model was never written inside a present thresholds mapping, so it stays
  // nullopt next to the two limits that were set.
  EXPECT_EQ(p.models.thresholds.max_validators_per_model, std::nullopt);
  EXPECT_EQ(p.models.allowlist, std::vector<std::string>{"Big"});
  ASSERT_EQ(p.external_calls.size(), 1u);
  // `category: ~` clears the optional category rather than leaving a default text in place.
  EXPECT_EQ(p.external_calls[0].category, std::nullopt);
  // db_query_calls is absent from the document and stays empty. A parsed file never picks up the
  // built-in tables.
  EXPECT_TRUE(p.db_query_calls.empty());
  ASSERT_EQ(p.env_call_patterns.size(), 1u);
}

// Each case is matched as a substring of the error text. Short entries such as "-1" or "expected
// struct FastapiScalingPolicy" therefore pin only the part of the message that matters.
TEST(ScalingPolicyYaml, ErrorsUseTheFixedMessageForms) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"no version", "enabled: true\n", "missing field `version`"},
      {"pattern without pattern", "version: '1'\nexternal_calls: [{category: x}]\n", "missing field `pattern`"},
      {"resource without kind", "version: '1'\ndependencies: {resources: [{module_prefixes: []}]}\n",
       "missing field `kind`"},
      {"queue without name", "version: '1'\nbackground_tasks: {job_queues: [{package: p}]}\n",
       "missing field `name`"},
      {"queue without package", "version: '1'\nbackground_tasks: {job_queues: [{name: n}]}\n",
       "missing field `package`"},
      {"duplicate root key", "version: '1'\nversion: '2'\n", "duplicate field `version`"},
      {"duplicate section key", "version: '1'\nendpoints:\n  enabled: true\n  enabled: false\n",
       "duplicate field `enabled`"},
      {"lower-case severity", "version: '1'\nendpoints: {sync_handler_severity: medium}\n",
       "unknown variant `medium`, expected one of `Critical`, `High`, `Medium`, `Low`"},
      {"capitalised scope", "version: '1'\nexternal_calls: [{pattern: p, forbidden_scopes: [Endpoint]}]\n",
       "unknown variant `Endpoint`, expected one of `endpoint`, `dependency`, `lifespan`, `middleware`, "
       "`background_task`"},
      {"null section", "version: '1'\nendpoints: ~\n", "invalid type: unit value, expected struct EndpointRules"},
      {"null pattern list", "version: '1'\nexternal_calls: null\n", "invalid type: unit value, expected a sequence"},
      {"list for a section", "version: '1'\nmodels: [1]\n", "invalid type: sequence, expected struct ModelRules"},
      {"text for a pattern", "version: '1'\ndb_query_calls: [x]\n",
       "invalid type: string \"x\", expected struct CallPattern"},
      {"root sequence", "- version\n", "invalid type: sequence, expected struct FastapiScalingPolicy"},
      {"root text", "just text\n", "expected struct FastapiScalingPolicy"},
      {"negative limit", "version: '1'\nendpoints: {thresholds: {max_sync_endpoints: -1}}\n", "-1"},
      {"mapping for a version", "version: {a: 1}\n", "invalid type: map"},
      {"empty file", "", "EOF while parsing a value"},
      {"only comments", "# nothing\n", "EOF while parsing a value"},
      {"two documents", "version: '1'\n---\nversion: '2'\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  // parse_error is called a second time only to print the full message when the substring is
  // missing. The empty-file and comment-only cases are both expected to report "EOF while parsing
  // a value".
  for (const Case& c : cases) {
    EXPECT_NE(parse_error(c.text).find(c.message), std::string::npos)
        << c.name << ": " << parse_error(c.text);
  }
}

// The singular warn_on_sync_handler is not the field name, so it is skipped like extra and future.
// Because the endpoints section is present, the real flag ends up false.
TEST(ScalingPolicyYaml, UnknownKeysAreSkippedAtEveryLevel) {
  const FastapiScalingPolicy p =
      parse_ok("version: '1'\nendpoints: {warn_on_sync_handler: true, extra: [1, {a: b}]}\nfuture: {x: 1}\n");
  EXPECT_FALSE(p.endpoints.warn_on_sync_handlers);
}

TEST(ScalingPolicyYaml, HostileDocumentsAreRefused) {
  // A hundred thousand nested flow sequences under one key. The test only requires refusal, with
  // no particular message.
  std::string deep = "version: '1'\nendpoints: ";
  for (int i = 0; i < 100000; ++i) deep += "[";
  EXPECT_FALSE(parse_scaling_policy_yaml(deep).has_value());

  // Each level doubles the nodes an alias stands for: 2^40 if it were expanded.
  std::string bomb = "version: '1'\na0: &a0 [x, x]\n";
  // Each anchor a1..a40 is a two-element list of aliases to the previous anchor. a0 holds two
  // scalars and a1 stands for four, doubling up to a40.
  for (int i = 1; i <= 40; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  }
  // Pointing a pattern list at the top alias forces the deserializer to walk the whole structure.
  // The policy must be refused instead of being built.
  bomb += "external_calls: *a40\n";
  EXPECT_FALSE(parse_scaling_policy_yaml(bomb).has_value());
}

// The loader reads .tovik/fastapi_scaling.yaml under the given root. When that file is absent,
// whether or not .tovik exists, it returns the built-in policy.
TEST(LoadScalingPolicy, ChoosesBetweenFileAndDefaults) {
  test_support::TempTree tree;
  // No .tovik at all, then an empty .tovik: the built-in policy.
  auto none = load_fastapi_scaling_policy(tree.root());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, default_scaling_policy());
  tree.mkdir(".tovik");
  EXPECT_EQ(*load_fastapi_scaling_policy(tree.root()), default_scaling_policy());

  // An unquoted word is accepted as the version text.
  tree.write(".tovik/fastapi_scaling.yaml", "version: custom\n");
  auto custom = load_fastapi_scaling_policy(tree.root());
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->version, "custom");
  // A policy file replaces the built-in policy wholesale. Its pattern lists are not merged with
  // the default tables.
  EXPECT_TRUE(custom->external_calls.empty());

  // Removed again: back to the built-in policy, nothing cached.
  std::filesystem::remove(tree.path(".tovik/fastapi_scaling.yaml"));
  // Each call reads the disk again, so removing the file immediately restores the built-in result.
  EXPECT_EQ(*load_fastapi_scaling_policy(tree.root()), default_scaling_policy());
}

TEST(LoadScalingPolicy, UnusableFilesAreAnalysisConfigErrors) {
  const std::string file = ".tovik/fastapi_scaling.yaml";
  struct Case {
    const char* name;
    // A plain function pointer is enough because every maker lambda is captureless. Each maker
    // puts something unusable at the policy path.
    void (*make)(const test_support::TempTree&, const std::string&);
    const char* message;
  };
  const Case cases[] = {
      {"directory", [](const test_support::TempTree& t, const std::string& f) { t.mkdir(f); }, "Is a directory"},
      {"not UTF-8", [](const test_support::TempTree& t, const std::string& f) { t.write(f, "version: \"\xff\"\n"); },
       "stream did not contain valid UTF-8"},
      {"empty", [](const test_support::TempTree& t, const std::string& f) { t.write(f, ""); },
       "EOF while parsing a value"},
      {"bad YAML", [](const test_support::TempTree& t, const std::string& f) { t.write(f, "version: [1\n"); }, ""},
      {"FIFO",
       [](const test_support::TempTree& t, const std::string& f) {
         // mkfifo does not create parent directories, so .tovik is made first. Opening a FIFO for
         // reading with no writer would block, so this case also requires the loader to reject it
         // by file type.
         t.mkdir(".tovik");
         ::mkfifo(t.path(f).c_str(), 0600);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    // A fresh tree per case keeps one maker's leftovers from affecting the next case.
    test_support::TempTree tree;
    // The "bad YAML" case expects an empty message, and find("") always succeeds. That case
    // therefore checks only the error variant, the path and the prefix.
    c.make(tree, file);
    auto loaded = load_fastapi_scaling_policy(tree.root());
    ASSERT_FALSE(loaded.has_value()) << c.name;
    // get returns null unless the error holds the AnalysisConfig variant. I/O failures, bad UTF-8
    // and parse errors are all expected to land in this one variant.
    const auto* err = loaded.error().get<core::atlas_errors::AnalysisConfig>();
    ASSERT_NE(err, nullptr) << c.name;
    // The reported path is the full policy path under the root, even when the failure is that the
    // path is a directory.
    EXPECT_EQ(err->path, tree.root() / ".tovik" / "fastapi_scaling.yaml") << c.name;
    EXPECT_NE(err->message.find(c.message), std::string::npos) << c.name << ": " << err->message;
    const std::string text = loaded.error().to_string();
    // rfind with position 0 can only match at the start, so this is a starts-with check on the
    // formatted error text.
    EXPECT_EQ(text.rfind("Analysis config error in '" + (tree.root() / file).string() + "': ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace tovik::atlas::fastapi
