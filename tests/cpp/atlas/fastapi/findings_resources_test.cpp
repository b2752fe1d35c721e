// Resource creation in disallowed scopes, inline in endpoints and without yield, and the lifespan
// map with its missing-handler findings.
#include <gtest/gtest.h>

#include "scaling_fixture.h"

namespace tovik::atlas::fastapi {
namespace {

using parser::FastapiRole;
using testing::Def;
using testing::edge;
using testing::pattern;
using testing::quiet_policy;
using testing::run;

// Builds a rule whose severity is High and whose allowed scopes and module prefixes are empty
// unless given; the parameters take allowed scopes before prefixes, while the aggregate lists
// prefixes before allowed scopes.
ResourceKindRule rule(std::string kind, std::vector<CallPattern> patterns, std::vector<ScopeKind> allowed = {},
                      std::vector<std::string> prefixes = {}, ScalingSeverity severity = ScalingSeverity::High) {
  return ResourceKindRule{std::move(kind), std::move(patterns), std::move(prefixes), std::move(allowed), severity};
}

// An endpoint, a plain function and a startup handler each call something starting with "create_";
// get_db gives no finding, while the endpoint and the startup handler are reported, each in its
// own scope.
TEST(ScalingResources, ScopeAndInlineFindings) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.dependencies.resources = {
      rule("db", {pattern("create_engine"), pattern("create_")}, {ScopeKind::Dependency}, {}, ScalingSeverity::Low)};
  // Inline findings apply to endpoints only, so the startup handler gets the scope finding alone.
  policy.dependencies.forbid_inline_resources_in_endpoints = {"db"};
  const std::vector<AnalyzedDefinition> defs{
      Def("app.api", "handler").route(),
      Def("app.api", "get_db"),
      Def("app.api", "startup").role(FastapiRole::Startup),
  };
  const FastapiScalingReport r = run(policy, defs,
                                     {edge("app.api.handler", "create_engine"), edge("app.api.get_db", "create_engine"),
                                      edge("app.api.startup", "create_pool")});
  // The handler's pairs come first, each with the scope finding before the inline one, then the
  // single finding of the startup handler, whose call matches one pattern.
  EXPECT_EQ(testing::messages(r),
            (std::vector<std::string>{
                // Two patterns match one call: two pairs of findings, pattern by pattern.
                "Function 'app.api.handler' (scope Endpoint) creates resource kind 'db' via call 'create_engine' "
                "which is outside allowed_scopes",
                "Endpoint 'app.api.handler' creates resource kind 'db' inline via call 'create_engine' (consider "
                "moving creation into a dependency or background task)",
                "Function 'app.api.handler' (scope Endpoint) creates resource kind 'db' via call 'create_engine' "
                "which is outside allowed_scopes",
                "Endpoint 'app.api.handler' creates resource kind 'db' inline via call 'create_engine' (consider "
                "moving creation into a dependency or background task)",
                "Function 'app.api.startup' (scope Lifespan) creates resource kind 'db' via call 'create_pool' which "
                "is outside allowed_scopes",
            }));
  EXPECT_EQ(testing::categories(r)[0], "resource_scope");
  EXPECT_EQ(testing::categories(r)[1], "inline_resource_in_endpoint");
  // Every finding takes its severity from the rule rather than a default, and none carries a
  // suggestion.
  for (const ScalingViolation& v : r.violations) {
    EXPECT_EQ(v.severity, ScalingSeverity::Low);
    EXPECT_EQ(v.suggestion, std::nullopt);
  }
  EXPECT_EQ(r.violations[0].scope, ScopeKind::Endpoint);
  EXPECT_EQ(r.violations[4].scope, ScopeKind::Lifespan);
  // No kind is listed for lifespan handling, so no map entries are made even though resources are
  // created.
  EXPECT_TRUE(r.lifespan_map.empty());
}

// Of three creators only the plain function without yield is reported: the yielding one is exempt,
// so is the route, and two calls from one function give one finding.
TEST(ScalingResources, YieldRuleCountsOncePerRule) {
  FastapiScalingPolicy policy = quiet_policy();
  // No allowed scopes are given, so no scope findings arise and the yield rule is the only source
  // of findings.
  policy.dependencies.resources = {rule("db", {pattern("create_engine")})};
  policy.dependencies.require_yield_for_kinds = {"db"};
  const std::vector<AnalyzedDefinition> defs{
      Def("app.deps", "no_yield"),
      Def("app.deps", "with_yield").yields(),
      Def("app.deps", "endpoint_no_yield").route(),
  };
  const FastapiScalingReport r =
      run(policy, defs,
          {edge("app.deps.no_yield", "create_engine", 1), edge("app.deps.no_yield", "create_engine", 2),
           edge("app.deps.with_yield", "create_engine"), edge("app.deps.endpoint_no_yield", "create_engine")});
  // The two edges from no_yield, at call lines one and two, still count as one finding.
  ASSERT_EQ(r.violations.size(), 1u);
  EXPECT_EQ(r.violations[0].message,
            "Function 'app.deps.no_yield' manages resource kind 'db' but does not use a yield-based pattern "
            "(consider FastAPI's yield dependencies)");
  EXPECT_EQ(r.violations[0].category, "resource_missing_yield");
  // The plain function is reported in Dependency scope, and High is the rule helper's default
  // severity.
  EXPECT_EQ(r.violations[0].scope, ScopeKind::Dependency);
  EXPECT_EQ(r.violations[0].severity, ScalingSeverity::High);
}

// Two rules share kind "db" and only the later one applies: calls to old_create are ignored, and
// the later rule's module prefix limits findings to matching callers.
TEST(ScalingResources, LastRuleOfAKindAndModulePrefixes) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.dependencies.resources = {
      rule("db", {pattern("old_create")}, {ScopeKind::Lifespan}),
      rule("db", {pattern("new_create")}, {ScopeKind::Lifespan}, {"app.db"}, ScalingSeverity::Critical),
  };
  const std::vector<AnalyzedDefinition> defs{
      Def("app.db", "a"), Def("app.db.pool", "b"), Def("app.dbx", "c"), Def("app.other", "d"), Def("app.db", "e")};
  const FastapiScalingReport r =
      run(policy, defs,
          {edge("app.db.a", "new_create"), edge("app.db.pool.b", "new_create"), edge("app.dbx.c", "new_create"),
           edge("app.other.d", "new_create"), edge("app.db.e", "old_create")});
  std::vector<std::optional<std::string>> where;
  for (const ScalingViolation& v : r.violations) {
    where.push_back(v.qualified_name);
    // Critical comes only from the later rule, so every finding shows that rule was the one used.
    EXPECT_EQ(v.severity, ScalingSeverity::Critical);
  }
  // Prefixes match by bytes, not dotted segments: "app.dbx" starts with "app.db" and is reported,
  // "app.other" is not, and app.db.e calls only old_create.
  EXPECT_EQ(where, (std::vector<std::optional<std::string>>{"app.db.a", "app.db.pool.b", "app.dbx.c"}));
}

// Builds the lifespan map per kind and module and reports modules that use a required kind without
// any startup or shutdown handler.
TEST(ScalingResources, LifespanMapAndMissingHandlers) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.dependencies.resources = {rule("db", {pattern("create_engine")}), rule("http", {pattern("httpx.Client")})};
  // Map entries follow this list's order, so "http" entries come before "db" ones.
  policy.lifespan.require_lifespan_for_kinds = {"http", "db"};
  policy.lifespan.ignore_modules = {"app.ignored"};
  const std::vector<AnalyzedDefinition> defs{
      Def("app.a", "first"),    Def("app.a", "second"),  Def("app.b", "uses_db"), Def("app.b", "on_start").role(FastapiRole::Startup),
      Def("app.ignored", "x"),  Def("app.c", "client"),  Def("app.d", "stop").role(FastapiRole::Shutdown),
  };
  const FastapiScalingReport r =
      run(policy, defs,
          {edge("app.a.first", "create_engine"), edge("app.a.second", "create_engine"),
           edge("app.b.uses_db", "create_engine"), edge("app.ignored.x", "create_engine"),
           edge("app.c.client", "httpx.Client")});
  // Three entries: app.a's two creators share one entry keyed by its first definition, app.ignored
  // is skipped, and app.d, with a handler but no resource, has none.
  ASSERT_EQ(r.lifespan_map.size(), 3u);
  EXPECT_EQ(r.lifespan_map[0], (LifespanMapEntry{"http", "app.c", {"app.c.client", "app/c.py"}, false}));
  EXPECT_EQ(r.lifespan_map[1], (LifespanMapEntry{"db", "app.a", {"app.a.first", "app/a.py"}, false}));
  // The last field is true only for app.b, whose on_start is a startup handler, so app.b gets no
  // finding.
  EXPECT_EQ(r.lifespan_map[2], (LifespanMapEntry{"db", "app.b", {"app.b.uses_db", "app/b.py"}, true}));
  EXPECT_EQ(testing::messages(r),
            (std::vector<std::string>{
                "Module 'app.c' uses resource kind 'http' (first seen in 'app.c.client') but defines no FastAPI "
                "lifespan handlers (startup/shutdown)",
                "Module 'app.a' uses resource kind 'db' (first seen in 'app.a.first') but defines no FastAPI lifespan "
                "handlers (startup/shutdown)",
            }));
  // Missing-handler findings carry Lifespan scope, High severity and the file of the first use.
  EXPECT_EQ(r.violations[0].scope, ScopeKind::Lifespan);
  EXPECT_EQ(r.violations[0].severity, ScalingSeverity::High);
  EXPECT_EQ(r.violations[0].category, "missing_lifespan_for_resource");
  EXPECT_EQ(r.violations[0].file_path, "app/c.py");

  // A kind listed twice gives its entries twice.
  policy.lifespan.require_lifespan_for_kinds = {"http", "http"};
  EXPECT_EQ(run(policy, defs, {edge("app.c.client", "httpx.Client")}).lifespan_map.size(), 2u);
}

// Each switch is checked against a baseline in which one creation outside the allowed scope yields
// one map entry.
TEST(ScalingResources, SwitchesAndEmptyRules) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.dependencies.resources = {rule("db", {pattern("create_engine")}, {ScopeKind::Lifespan})};
  policy.lifespan.require_lifespan_for_kinds = {"db"};
  const std::vector<AnalyzedDefinition> defs{Def("app.a", "f")};
  const std::vector<CallEdge> edges{edge("app.a.f", "create_engine")};
  EXPECT_EQ(run(policy, defs, edges).lifespan_map.size(), 1u);

  // Turning dependencies off removes both the resource findings and the lifespan map, so the map
  // depends on the resource rules.
  FastapiScalingPolicy off = policy;
  off.dependencies.enabled = false;
  const FastapiScalingReport r = run(off, defs, edges);
  EXPECT_TRUE(r.violations.empty());
  EXPECT_TRUE(r.lifespan_map.empty());

  // With no resource rules nothing counts as a resource, so the map stays empty though "db" is
  // still required for lifespan.
  FastapiScalingPolicy no_resources = policy;
  no_resources.dependencies.resources.clear();
  no_resources.dependencies.require_yield_for_kinds = {"db"};
  EXPECT_TRUE(run(no_resources, defs, edges).lifespan_map.empty());

  // With lifespan off the map and its findings vanish, yet the resource rule's scope finding
  // remains, since f is not in Lifespan scope.
  FastapiScalingPolicy lifespan_off = policy;
  lifespan_off.lifespan.enabled = false;
  const FastapiScalingReport l = run(lifespan_off, defs, edges);
  EXPECT_TRUE(l.lifespan_map.empty());
  EXPECT_EQ(testing::categories(l), std::vector<std::string>{"resource_scope"});
}

}  // namespace
}  // namespace tovik::atlas::fastapi
