// Middleware findings (BaseHTTPMiddleware classes, layer count, blocking calls) and the sorted
// middleware stack.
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

// Only a base named exactly BaseHTTPMiddleware counts, so MyBaseHTTPMiddleware is passed over.
// Listing the base twice still gives one violation, and it has no suggestion.
TEST(ScalingMiddleware, BaseHttpMiddlewareClasses) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.middleware.warn_on_base_http_middleware = true;
  policy.middleware.base_http_middleware_severity = ScalingSeverity::High;
  const std::vector<AnalyzedDefinition> defs{
      Def("app.mw", "Timing").bases({"BaseHTTPMiddleware", "BaseHTTPMiddleware"}),
      Def("app.mw", "Custom").bases({"MyBaseHTTPMiddleware"}),
  };
  const FastapiScalingReport r = run(policy, defs);
  ASSERT_EQ(r.violations.size(), 1u);
  EXPECT_EQ(r.violations[0],
            (ScalingViolation{ScopeKind::Middleware, ScalingSeverity::High,
                              "Class 'app.mw.Timing' extends BaseHTTPMiddleware; prefer simpler function-based "
                              "middleware or lighter wrappers for scalability",
                              "app/mw.py", "app.mw.Timing", std::nullopt, "base_http_middleware"}));
  // A class that is not registered as middleware is still reported; nothing with the switch off.
  EXPECT_TRUE(r.middleware_stack.empty());
  policy.middleware.enabled = false;
  EXPECT_TRUE(run(policy, defs).violations.empty());
}

// Two layers at a limit of two give nothing. A third exceeds it and gives one project-level
// violation with Medium severity and no file, name or suggestion.
TEST(ScalingMiddleware, LayerLimitIsStrict) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.middleware.max_middleware_layers = 2;
  std::vector<AnalyzedDefinition> defs{Def("m", "a").role(FastapiRole::Middleware),
                                       Def("m", "b").role(FastapiRole::Middleware)};
  EXPECT_TRUE(run(policy, defs).violations.empty());
  defs.push_back(Def("m", "c").role(FastapiRole::Middleware));
  const FastapiScalingReport r = run(policy, defs);
  ASSERT_EQ(r.violations.size(), 1u);
  EXPECT_EQ(r.violations[0], (ScalingViolation{ScopeKind::Middleware, ScalingSeverity::Medium,
                                               "Project defines 3 FastAPI middleware layers (max allowed: 2)",
                                               std::nullopt, std::nullopt, std::nullopt, "max_middleware_layers"}));
}

// In middleware a pattern is reported when its forbidden list names Middleware, or when its
// allowed list is non-empty and lacks it. No scopes at all, or Middleware allowed, keep it quiet.
TEST(ScalingMiddleware, BlockingCallsByScopeLists) {
  struct Case {
    const char* name;
    std::vector<ScopeKind> forbidden;
    std::vector<ScopeKind> allowed;
    bool reported;
  };
  const Case cases[] = {
      {"no scopes", {}, {}, false},
      {"forbidden in middleware", {ScopeKind::Middleware}, {}, true},
      {"allowed elsewhere", {}, {ScopeKind::Endpoint}, true},
      {"allowed in middleware", {}, {ScopeKind::Middleware}, false},
  };
  for (const Case& c : cases) {
    FastapiScalingPolicy policy = quiet_policy();
    CallPattern p = pattern("time.sleep", false, c.forbidden, c.allowed);
    p.category = "blocking";
    p.suggestion = "sleep less";
    p.severity = ScalingSeverity::Critical;
    policy.middleware.blocking_calls = {p};
    const FastapiScalingReport r =
        run(policy, {Def("app.mw", "timing").role(FastapiRole::Middleware)}, {edge("app.mw.timing", "time.sleep")});
    // The stack entry exists either way; its blocking_calls hold only the hits that were reported.
    ASSERT_EQ(r.middleware_stack.size(), 1u) << c.name;
    if (!c.reported) {
      EXPECT_TRUE(r.violations.empty()) << c.name;
      EXPECT_TRUE(r.middleware_stack[0].blocking_calls.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(r.violations.size(), 1u) << c.name;
    // The violation and the stack hit both take their category, suggestion and severity from the
    // pattern.
    EXPECT_EQ(r.violations[0],
              (ScalingViolation{ScopeKind::Middleware, ScalingSeverity::Critical,
                                "Middleware 'app.mw.timing' calls 'time.sleep' which matches a configured "
                                "blocking_calls pattern",
                                "app/mw.py", "app.mw.timing", "sleep less", "blocking"}))
        << c.name;
    EXPECT_EQ(r.middleware_stack[0].blocking_calls,
              (std::vector<CallHit>{{"time.sleep", "time.sleep", "blocking", ScalingSeverity::Critical}}))
        << c.name;
  }
}

// The stack is built even with the middleware rules off, and then no violation is raised although
// both patterns match the early middleware's call.
TEST(ScalingMiddleware, StackIsSortedAndBuiltWithRulesOff) {
  FastapiScalingPolicy policy = quiet_policy();
  policy.middleware.enabled = false;
  policy.middleware.blocking_calls = {pattern("requests.", true, {ScopeKind::Middleware}), pattern("requests.get", false, {ScopeKind::Middleware})};
  const std::vector<AnalyzedDefinition> defs{
      Def("a", "late").role(FastapiRole::Middleware).lines(40, 45).file("a.py").async(),
      Def("a", "early").role(FastapiRole::Middleware).lines(12, 20).file("a.py").tags({"router_api"}),
      Def("B", "upper").role(FastapiRole::Middleware).lines(50, 51).file("B.py"),
      Def("a", "zz_same_line").role(FastapiRole::Middleware).lines(12, 13).file("a.py"),
      Def("a", "not_middleware").lines(1, 2).file("a.py"),
  };
  // The one edge's caller, a.early in a.py, is the early middleware's qualified name and file.
  const FastapiScalingReport r = run(policy, defs, {edge("a.early", "requests.get", 3, "a.py")});
  EXPECT_TRUE(r.violations.empty());
  std::vector<std::string> order;
  for (const MiddlewareStackEntry& e : r.middleware_stack) order.push_back(e.qualified_name);
  EXPECT_EQ(order, (std::vector<std::string>{"B.upper", "a.early", "a.zz_same_line", "a.late"}));
  const MiddlewareStackEntry& early = r.middleware_stack[1];
  // The router name is the router_ tag without its prefix, and a definition built without async()
  // is not async.
  EXPECT_EQ(early.router_name, "api");
  EXPECT_FALSE(early.is_async);
  EXPECT_EQ(early.line_start, 12u);
  EXPECT_EQ(early.line_end, 20u);
  EXPECT_EQ(early.file_path, "a.py");
  // Every matching pattern gives a hit.
  ASSERT_EQ(early.blocking_calls.size(), 2u);
  EXPECT_EQ(early.blocking_calls[0].pattern, "requests.");
  EXPECT_EQ(early.blocking_calls[1].pattern, "requests.get");
  EXPECT_EQ(early.blocking_calls[0].category, std::nullopt);
  // No router tag leaves the router name unset.
  EXPECT_EQ(r.middleware_stack[0].router_name, std::nullopt);
  // late is the only entry built with async().
  EXPECT_TRUE(r.middleware_stack[3].is_async);
}

}  // namespace
}  // namespace tovik::atlas::fastapi
