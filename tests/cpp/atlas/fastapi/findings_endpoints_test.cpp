// Endpoint statistics, synchronous handlers, endpoint limits, direct app routes and model limits,
// plus the master switches and the order of sections in the report.
#include <gtest/gtest.h>

#include "scaling_fixture.h"

namespace tovik::atlas::fastapi {
namespace {

using testing::Def;
using testing::edge;
using testing::quiet_policy;
using testing::run;

// Five of the six definitions are endpoints: route(), a Route role alone or a fastapi_route tag
// alone qualify, and helper does not. route() is async unless given false, and the role-only one
// is sync. So two are async and three are sync, which the expected stats reflect.
TEST(ScalingEndpoints, CountsEndpointsAndReportsSyncHandlers) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.endpoints.warn_on_sync_handlers = true;
  policy.endpoints.sync_handler_severity = ScalingSeverity::Low;
  const std::vector<AnalyzedDefinition> defs{
      Def("app.users", "list_users").route(true),
      Def("app.users", "create_user").route(false),
      Def("app.users", "helper"),
      // Role alone and tag alone both make an endpoint.
      Def("app.items", "by_role").role(parser::FastapiRole::Route),
      Def("app.items", "by_tag").tags({"fastapi_route"}).async(),
      // At the project root the module path is empty and the name stands alone.
      Def("", "root_handler").route(false).file(".py"),
  };
  const FastapiScalingReport r = run(policy, defs);
  EXPECT_EQ(r.policy_version, "test");
  EXPECT_EQ(r.stats, (ScalingStats{6, 5, 2, 3, 3}));
  // Each sync endpoint gives one violation, in definition order; by_tag is async and so absent.
  ASSERT_EQ(r.violations.size(), 3u);
  const ScalingViolation& v = r.violations[0];
  EXPECT_EQ(v.message, "Endpoint 'app.users.create_user' is synchronous; convert to async to improve scalability");
  EXPECT_EQ(v.suggestion, "Use async HTTP handlers or move blocking work into background tasks");
  EXPECT_EQ(v.category, "sync_handler");
  EXPECT_EQ(v.severity, ScalingSeverity::Low);
  EXPECT_EQ(v.scope, ScopeKind::Endpoint);
  EXPECT_EQ(v.file_path, "app/users.py");
  EXPECT_EQ(v.qualified_name, "app.users.create_user");
  EXPECT_EQ(r.violations[1].qualified_name, "app.items.by_role");
  // With an empty module path the qualified name is the bare name, with no leading dot.
  EXPECT_EQ(r.violations[2].qualified_name, "root_handler");
}

// thresholds holds three optional limits; the last case shows the first is the sync endpoint
// limit. Each count above its limit gives one project-level violation. The sync count comes first,
// then modules, then routers, and each group is sorted by name.
TEST(ScalingEndpoints, ThresholdsAreStrictAndSorted) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.endpoints.thresholds = {1, 1, 1};
  const std::vector<AnalyzedDefinition> defs{
      Def("b.mod", "one").route(false).tags({"router_", "router_users", "router_app"}),
      Def("b.mod", "two").route(false).tags({"router_users"}),
      Def("a.mod", "three").route().tags({"router_admin"}),
      Def("a.mod", "four").route().tags({"router_admin"}),
      Def("c.mod", "five").route(),
  };
  const FastapiScalingReport r = run(policy, defs);
  // Router names are the tag after "router_", and admin and users each have two endpoints. c.mod
  // has one endpoint, equal to its limit, so it is not reported.
  EXPECT_EQ(testing::messages(r),
            (std::vector<std::string>{
                "Project has 2 synchronous endpoints (max allowed: 1)",
                "Module 'a.mod' defines 2 endpoints (max allowed per module: 1)",
                "Module 'b.mod' defines 2 endpoints (max allowed per module: 1)",
                "Router 'admin' exposes 2 endpoints (max allowed per router: 1)",
                "Router 'users' exposes 2 endpoints (max allowed per router: 1)",
            }));
  EXPECT_EQ(testing::categories(r),
            (std::vector<std::string>{"threshold_sync_endpoints", "threshold_module_endpoints",
                                      "threshold_module_endpoints", "threshold_router_endpoints",
                                      "threshold_router_endpoints"}));
  // Threshold findings describe the project, not one definition, so file and name are unset.
  for (const ScalingViolation& v : r.violations) {
    EXPECT_EQ(v.file_path, std::nullopt);
    EXPECT_EQ(v.qualified_name, std::nullopt);
    EXPECT_EQ(v.scope, ScopeKind::Endpoint);
  }
  EXPECT_EQ(r.violations[0].severity, ScalingSeverity::High);
  EXPECT_EQ(r.violations[0].suggestion, "Convert synchronous handlers to async or delegate blocking work");
  // The sync limit is reported as High and the module limit as Medium.
  EXPECT_EQ(r.violations[1].severity, ScalingSeverity::Medium);
  EXPECT_EQ(r.violations[1].suggestion, "Consider splitting endpoints into feature-focused modules or routers");
  EXPECT_EQ(r.violations[3].suggestion, "Break routers into smaller sub-routers to keep routing tables efficient");

  // A count equal to its limit is no finding; a limit of 0 is a limit.
  policy.endpoints.thresholds = {2, 2, 2};
  EXPECT_TRUE(run(policy, defs).violations.empty());
  policy.endpoints.thresholds = {0, std::nullopt, std::nullopt};
  // Unset limits are skipped, so only the sync count is checked here: 1 > 0.
  EXPECT_EQ(testing::messages(run(policy, {Def("m", "f").route(false)})),
            std::vector<std::string>{"Project has 1 synchronous endpoints (max allowed: 0)"});
}

// The routers section's zero limits give nothing, even for a router with one endpoint; router
// limits take effect only through endpoints.thresholds.
TEST(ScalingEndpoints, RouterThresholdsOfTheRoutersSectionAreNotApplied) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.routers.thresholds = {0, 0};
  EXPECT_TRUE(run(policy, {Def("m", "f").route().tags({"router_r"})}).violations.empty());
}

// An endpoint tagged router_app is reported unless its module is listed exactly. app.health is
// listed, while app.main is not covered by the listed "app". users_first also carries router_users
// and is not reported, and neither is the non-endpoint.
TEST(ScalingEndpoints, DirectAppRoutes) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.routers.warn_on_direct_app_routes = true;
  policy.routers.direct_app_route_severity = ScalingSeverity::Critical;
  policy.routers.allowed_direct_route_modules = {"app", "app.health"};
  const std::vector<AnalyzedDefinition> defs{
      Def("app.main", "on_app").route().tags({"router_app"}),
      Def("app.health", "allowed").route().tags({"router_app"}),
      Def("app.main", "users_first").route().tags({"router_users", "router_app"}),
      Def("app.main", "not_endpoint").tags({"router_app"}),
  };
  const FastapiScalingReport r = run(policy, defs);
  ASSERT_EQ(r.violations.size(), 1u);
  EXPECT_EQ(r.violations[0].message,
            "Endpoint 'app.main.on_app' uses direct app routes in module 'app.main' (prefer APIRouter instances for "
            "scalable routing)");
  EXPECT_EQ(r.violations[0].suggestion,
            "Move this endpoint to an APIRouter or explicitly allow this module in "
            "RouterRules.allowed_direct_route_modules");
  // The severity comes from the policy; the category and suggestion are fixed.
  EXPECT_EQ(r.violations[0].severity, ScalingSeverity::Critical);
  EXPECT_EQ(r.violations[0].category, "direct_app_route");

  policy.routers.enabled = false;
  EXPECT_TRUE(run(policy, defs).violations.empty());
}

// Each count above its model limit gives its own violation. Fits sits exactly at both limits, and
// NoCount has no counts to compare.
TEST(ScalingEndpoints, ModelLimits) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.models.thresholds.max_fields_per_model = 3;
  policy.models.thresholds.max_validators_per_model = 1;
  const std::vector<AnalyzedDefinition> defs{
      Def("app.models", "Big").model(4, 2),
      Def("app.models", "Fits").model(3, 1),
      Def("app.models", "NoCount").model(std::nullopt, std::nullopt),
  };
  const FastapiScalingReport r = run(policy, defs);
  EXPECT_EQ(testing::messages(r), (std::vector<std::string>{
                                      "Pydantic model 'app.models.Big' has 4 fields (max allowed: 3)",
                                      "Pydantic model 'app.models.Big' defines 2 validators (max allowed: 1)",
                                  }));
  EXPECT_EQ(r.violations[0].suggestion,
            "Consider splitting the model into smaller sub-models or simplifying its schema");
  EXPECT_EQ(r.violations[1].suggestion,
            "Reduce validator count by consolidating logic or moving heavy checks into services");
  EXPECT_EQ(r.violations[1].category, "model_max_validators");
  // Model findings use Dependency scope and Medium severity.
  EXPECT_EQ(r.violations[0].scope, ScopeKind::Dependency);
  EXPECT_EQ(r.violations[0].severity, ScalingSeverity::Medium);

  policy.models.enabled = false;
  EXPECT_TRUE(run(policy, defs).violations.empty());
}

// With the master switch off, the report keeps only the policy version and the definition count.
// The direct route, the commit edge and the second definition leave no trace.
TEST(ScalingEngine, DisabledPolicyKeepsOnlyVersionAndDefinitionCount) {
  FastapiScalingPolicy policy = default_scaling_policy();
  policy.enabled = false;
  const FastapiScalingReport r =
      run(policy, {Def("app.main", "f").route(false).tags({"router_app"}), Def("app.main", "g")},
          {edge("app.main.f", "session.commit")});
  FastapiScalingReport expected;
  expected.policy_version = "1.0";
  expected.stats.total_definitions = 2;
  EXPECT_EQ(r, expected);
}

// With endpoints off, the stats show one definition and zero endpoints, and the blocking call
// gives no violation. The routers section still reports the router_app route, and the default
// policy still fills side effects and auth wiring.
TEST(ScalingEngine, EndpointsSwitchedOffLeaveCountersAtZeroAndOtherSectionsRunning) {
  FastapiScalingPolicy policy = default_scaling_policy();
  policy.endpoints.enabled = false;
  policy.endpoints.blocking_calls = {testing::pattern("time.sleep", true, {ScopeKind::Endpoint})};
  const FastapiScalingReport r = run(policy, {Def("app.main", "f").route(false).tags({"router_app"})},
                                     {edge("app.main.f", "time.sleep"), edge("app.main.f", "session.commit", 2)});
  EXPECT_EQ(r.stats, (ScalingStats{1, 0, 0, 0, 0}));
  EXPECT_EQ(testing::categories(r), std::vector<std::string>{"direct_app_route"});
  EXPECT_EQ(r.side_effects.size(), 1u);
  EXPECT_EQ(r.auth_wiring.size(), 1u);
}

// The numbered settings mark which section triggers each expected violation, and none sets an
// eighth. The expected list therefore shows the order in which sections append their findings.
TEST(ScalingEngine, SectionsAppendViolationsInTheirOrder) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.endpoints.warn_on_sync_handlers = true;                                       // 1
  // db resources created by create_engine are allowed only in Lifespan, so the endpoint's
  // create_engine call breaks the scope rule. With db required and no lifespan defined, a
  // missing-lifespan finding follows.
  policy.dependencies.resources = {ResourceKindRule{"db", {testing::pattern("create_engine")}, {},
                                                    {ScopeKind::Lifespan}, ScalingSeverity::High}};  // 2
  policy.lifespan.require_lifespan_for_kinds = {"db"};                                 // 3
  policy.routers.warn_on_direct_app_routes = true;                                     // 4
  policy.models.thresholds.max_fields_per_model = 0;                                   // 5
  policy.endpoints.cpu_bound_calls = {testing::pattern("json.", true, {ScopeKind::Endpoint})};  // 6
  policy.middleware.max_middleware_layers = 0;                                         // 7
  policy.background_tasks.heavy_call_patterns = {testing::pattern("pandas.")};         // 9
  policy.background_tasks.prefer_job_queues_for_heavy_tasks = true;
  const std::vector<AnalyzedDefinition> defs{
      Def("app.main", "handler").route(false).tags({"router_app"}),
      Def("app.main", "Model").model(1, 0),
      Def("app.main", "timing").role(parser::FastapiRole::Middleware),
  };
  const FastapiScalingReport r =
      run(policy, defs,
          {edge("app.main.handler", "create_engine", 1), edge("app.main.handler", "json.dumps", 2),
           edge("app.main.handler", "pandas.read_csv", 3)});
  EXPECT_EQ(testing::categories(r),
            (std::vector<std::string>{"sync_handler", "resource_scope", "missing_lifespan_for_resource",
                                      "direct_app_route", "model_max_fields", "<none>", "max_middleware_layers",
                                      "<none>"}));
  EXPECT_EQ(r.violations[5].scope, ScopeKind::Endpoint);
  EXPECT_EQ(r.violations[7].scope, ScopeKind::BackgroundTask);
}

// No definitions and no edges leave every list and counter empty; only the default policy's
// version remains.
TEST(ScalingEngine, EmptyInputGivesAnEmptyReport) {
  const FastapiScalingReport r = run(default_scaling_policy(), {});
  FastapiScalingReport expected;
  expected.policy_version = "1.0";
  EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace tovik::atlas::fastapi
