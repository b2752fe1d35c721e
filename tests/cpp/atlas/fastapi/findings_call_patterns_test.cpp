// Endpoint calls against the policy's pattern lists: blocking and CPU-bound violations, commits as
// side effects, external calls, database queries and patterns, environment reads.
#include <gtest/gtest.h>

#include "scaling_fixture.h"

namespace tovik::atlas::fastapi {
namespace {

using testing::Def;
using testing::edge;
using testing::pattern;
using testing::quiet_policy;
using testing::run;

// Under the default policy a session.commit in an endpoint is no violation but lands in four
// lists. It is a side effect of kind commit, and the same High db_commit hit appears in both
// external_calls and db_queries, with a matching db_patterns entry.
TEST(ScalingCallPatterns, DefaultPolicyOnACommittingEndpoint) {
  const FastapiScalingReport r =
      run(default_scaling_policy(), {Def("app.api", "create").route()}, {edge("app.api.create", "session.commit")});
  EXPECT_TRUE(r.violations.empty());
  EXPECT_EQ(r.side_effects,
            (std::vector<SideEffect>{{"app.api.create", "app/api.py", "session.commit", "commit"}}));
  const PatternCallHit hit{"app.api.create", "app/api.py", "session.commit", "session.commit", "db_commit",
                           ScalingSeverity::High};
  EXPECT_EQ(r.external_calls, std::vector<PatternCallHit>{hit});
  EXPECT_EQ(r.db_queries, std::vector<PatternCallHit>{hit});
  EXPECT_EQ(r.db_patterns, (std::vector<DbPatternHit>{
                               {"app.api.create", "app/api.py", "session.commit", "db_commit", ScalingSeverity::High}}));
  EXPECT_TRUE(r.env_links.empty());
}

// Each row gives the expected counts under the default policy for one endpoint calling one callee.
// db_patterns is looser than db_queries, so "db.session.execute" and "self.session.commit" reach
// only db_patterns. "Session.commit" in upper case reaches every list, and "async_sessionmaker"
// matches two db_pooling patterns. The default policy gives no env_links for an endpoint's
// os.getenv.
TEST(ScalingCallPatterns, DefaultPolicyOnOtherCallees) {
  struct Case {
    const char* callee;
    size_t external;
    size_t queries;
    std::vector<std::string> pattern_categories;
    size_t side_effects;
  };
  const Case cases[] = {
      {"db.session.execute", 0, 0, {"db_query"}, 0},
      {"async_sessionmaker", 0, 0, {"db_pooling", "db_pooling"}, 0},
      {"session.execute()", 0, 1, {"db_query"}, 0},
      {"Session.commit", 1, 1, {"db_commit"}, 1},
      {"self.session.commit", 0, 0, {"db_commit"}, 0},
      {"httpx.get", 1, 0, {}, 0},
      {"os.getenv", 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    const FastapiScalingReport r =
        run(default_scaling_policy(), {Def("app.api", "h").route()}, {edge("app.api.h", c.callee)});
    EXPECT_EQ(r.external_calls.size(), c.external) << c.callee;
    EXPECT_EQ(r.db_queries.size(), c.queries) << c.callee;
    std::vector<std::string> got;
    for (const DbPatternHit& h : r.db_patterns) {
      got.push_back(h.category);
      // A db pattern hit keeps the callee exactly as the edge spells it.
      EXPECT_EQ(h.callee, c.callee);
    }
    EXPECT_EQ(got, c.pattern_categories) << c.callee;
    EXPECT_EQ(r.side_effects.size(), c.side_effects) << c.callee;
    EXPECT_TRUE(r.env_links.empty()) << c.callee;
  }
}

TEST(ScalingCallPatterns, DbPatternsAttributeEdgesBySuffixAndFile) {
  FastapiScalingPolicy policy = quiet_policy();
  CallPattern execute = pattern("execute");
  execute.category = "q";
  // The empty pattern sets no category, and its hits show db_query. "get()()" contains no
  // "execute", so only this pattern matches it.
  policy.db_query_calls = {execute, pattern("")};
  const std::vector<AnalyzedDefinition> defs{Def("api.users", "create_user").route()};
  const FastapiScalingReport r =
      run(policy, defs,
          {edge("api.users.Repo.create_user", "db.execute", 5, "api/users.py"),
           edge("other.create_user", "db.execute", 6, "src/api/users.py"),
           edge("api.users.create_user_x", "db.execute", 7, "api/users.py"),
           edge("api.users.Repo.create_user", "db.execute", 8, "api/other.py"),
           edge("api.users.create_user", "get()()", 9, "api/users.py")});
  std::vector<std::string> got;
  for (const DbPatternHit& h : r.db_patterns) got.push_back(h.callee + ":" + h.category);
  // Load order: by caller (upper case first), then line. The empty pattern occurs in every callee;
  // a method of the same name in the endpoint's file, and a caller file that merely contains the
  // endpoint's path, are attributed too.
  EXPECT_EQ(got, (std::vector<std::string>{"db.execute:q", "db.execute:db_query", "get()():db_query",
                                           "db.execute:q", "db.execute:db_query"}));
  // Only db_patterns fills here; db_queries stays empty although db_query_calls matched.
  EXPECT_TRUE(r.db_queries.empty());
}

// A pattern is reported in an endpoint when its forbidden list names Endpoint, or when its allowed
// list is non-empty and omits Endpoint. Listing Endpoint as allowed, or listing no scopes at all,
// keeps it quiet.
TEST(ScalingCallPatterns, BlockingAndCpuBoundByScope) {
  struct Case {
    const char* name;
    std::vector<ScopeKind> forbidden;
    std::vector<ScopeKind> allowed;
    bool reported;
  };
  const Case cases[] = {
      {"forbidden in endpoints", {ScopeKind::Endpoint}, {}, true},
      {"allowed only in background tasks", {}, {ScopeKind::BackgroundTask}, true},
      {"allowed in endpoints", {}, {ScopeKind::Endpoint}, false},
      {"no scopes", {}, {}, false},
  };
  for (const Case& c : cases) {
    FastapiScalingPolicy policy = quiet_policy();
    policy.endpoints.blocking_calls = {pattern("time.sleep", false, c.forbidden, c.allowed)};
    const FastapiScalingReport r = run(policy, {Def("app.api", "h").route()}, {edge("app.api.h", "time.sleep")});
    EXPECT_EQ(r.violations.size(), c.reported ? 1u : 0u) << c.name;
  }

  FastapiScalingPolicy policy = quiet_policy();
  // "hashlib." as a blocking pattern matches both hashlib callees, while "hashlib.pbkdf2_hmac" as
  // a cpu-bound pattern matches only its own name.
  CallPattern blocking = pattern("hashlib.", true, {ScopeKind::Endpoint});
  blocking.category = "blocking";
  blocking.suggestion = "offload";
  CallPattern cpu = pattern("hashlib.pbkdf2_hmac", false, {ScopeKind::Endpoint});
  cpu.severity = ScalingSeverity::Low;
  policy.endpoints.blocking_calls = {blocking};
  policy.endpoints.cpu_bound_calls = {cpu};
  const FastapiScalingReport r = run(policy, {Def("app.api", "h").route(), Def("app.api", "not_endpoint")},
                                     {edge("app.api.h", "hashlib.pbkdf2_hmac", 1), edge("app.api.h", "hashlib.md5", 2),
                                      edge("app.api.not_endpoint", "hashlib.md5")});
  // Violations follow the edges by call line, and for one edge the blocking finding comes before
  // the cpu-bound one. The not_endpoint caller gives nothing because it is not a route.
  EXPECT_EQ(testing::messages(r),
            (std::vector<std::string>{
                "Endpoint 'app.api.h' calls 'hashlib.pbkdf2_hmac' which matches a configured blocking_calls pattern",
                "Endpoint 'app.api.h' calls 'hashlib.pbkdf2_hmac' which matches a configured cpu_bound_calls pattern",
                "Endpoint 'app.api.h' calls 'hashlib.md5' which matches a configured blocking_calls pattern",
            }));
  EXPECT_EQ(r.violations[0].category, "blocking");
  EXPECT_EQ(r.violations[0].suggestion, "offload");
  // The cpu pattern set only a severity, so category and suggestion stay unset in its violation.
  EXPECT_EQ(r.violations[1].category, std::nullopt);
  EXPECT_EQ(r.violations[1].suggestion, std::nullopt);
  EXPECT_EQ(r.violations[1].severity, ScalingSeverity::Low);
}

// An env pattern allowed in endpoints gives an env_links entry with the default High severity.
// Under quiet_policy the other call lists stay empty.
TEST(ScalingCallPatterns, EnvLinksAndEmptyLists) {
  FastapiScalingPolicy policy = quiet_policy();
  CallPattern env = pattern("os.getenv", true, {ScopeKind::Endpoint});
  env.category = "env";
  policy.env_call_patterns = {env};
  const FastapiScalingReport r = run(policy, {Def("app.api", "h").route()}, {edge("app.api.h", "os.getenv")});
  EXPECT_EQ(r.env_links, (std::vector<PatternCallHit>{
                             {"app.api.h", "app/api.py", "os.getenv", "os.getenv", "env", ScalingSeverity::High}}));
  EXPECT_TRUE(r.db_queries.empty());
  EXPECT_TRUE(r.db_patterns.empty());
  EXPECT_TRUE(r.external_calls.empty());
}

}  // namespace
}  // namespace tovik::atlas::fastapi
