// Auth wiring of endpoints: parameters, the dependency chain, called names one level deep and the
// flags derived from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "scaling_fixture.h"

namespace tovik::atlas::fastapi {
namespace {

using testing::Def;
using testing::edge;
using testing::quiet_policy;
using testing::run;

// Each test here has one endpoint, so exactly one wiring entry is expected. If there is none, a
// default AuthWiring comes back so the caller's checks still run and report.
AuthWiring wiring_of(const std::vector<AnalyzedDefinition>& defs, std::vector<CallEdge> edges = {}) {
  const FastapiScalingReport r = run(quiet_policy(), defs, std::move(edges));
  EXPECT_EQ(r.auth_wiring.size(), 1u);
  return r.auth_wiring.empty() ? AuthWiring{} : r.auth_wiring[0];
}

// A definition without route() yields no wiring. An endpoint with no parameters and no calls keeps
// every other field at its default.
TEST(ScalingAuth, EndpointWithoutParametersOrCalls) {
  AuthWiring expected;
  expected.qualified_name = "app.api.h";
  expected.file_path = "app/api.py";
  EXPECT_EQ(wiring_of({Def("app.api", "h").route(), Def("app.api", "not_endpoint")}), expected);
}

TEST(ScalingAuth, ParametersAndTheDependencyChain) {
  // The result is sorted and has no duplicates. api_key and require_permission come from the two
  // get_current_user definitions reached through the chain; the others come from the endpoint's
  // own parameters. get_db, verify_token and get_current_user stay out.
  const AuthWiring w = wiring_of({
      Def("app.api", "h")
          .route()
          .param("user", "get_current_user")
          .param("scheme", "oauth2_scheme", true)
          .param("creds", "", true)
          .param("db", "deps.get_db")
          .param("checker", "verify_token"),
      // Two definitions of one name are both expanded; the chain stops at a visited name.
      Def("app.auth", "get_current_user").param("token", "api_key", true).param("loop", "get_current_user"),
      Def("app.other", "get_current_user").param("p", "require_permission", true),
  });
  EXPECT_EQ(w.security_dependencies,
            (std::vector<std::string>{"api_key", "creds", "oauth2_scheme", "require_permission"}));
  EXPECT_EQ(w.security_dependency_count, 4u);
  EXPECT_TRUE(w.has_security_dependency);
  EXPECT_TRUE(w.has_oauth2_provider);
  EXPECT_FALSE(w.has_jwt);
  // No permission-like callee: the security dependencies mention a permission, so all of them.
  EXPECT_TRUE(w.has_permission_checks);
  EXPECT_EQ(w.permission_dependencies, w.security_dependencies);
}

TEST(ScalingAuth, CalledNamesOneLevelDeep) {
  // Only callees of the endpoint and of its direct callees count: helper's OAuth2PasswordBearer is
  // found, deeper's auth.login is not. jwt_calls keeps one entry per call edge, hence jwt.decode
  // twice.
  const AuthWiring w = wiring_of(
      {Def("app.api", "h").route().param("user", "load_jwt_user")},
      {edge("app.api.h", "jwt.decode", 1), edge("app.api.h", "jwt.decode", 2), edge("app.api.h", "verify_token", 3),
       edge("app.api.h", "check_permissions", 4), edge("app.api.h", "app.add_exception_handler", 5),
       edge("app.api.h", "fastapi.HTTPException", 6), edge("app.api.h", "helper", 7),
       edge("helper", "OAuth2PasswordBearer", 1), edge("helper", "register_exception_handler", 2),
       edge("helper", "deeper", 3), edge("deeper", "auth.login", 1)});
  EXPECT_EQ(w.jwt_calls, (std::vector<std::string>{"jwt.decode", "jwt.decode"}));
  EXPECT_TRUE(w.has_jwt);
  EXPECT_EQ(w.security_dependencies, (std::vector<std::string>{"OAuth2PasswordBearer", "verify_token"}));
  EXPECT_TRUE(w.has_oauth2_provider);
  EXPECT_EQ(w.permission_dependencies, std::vector<std::string>{"check_permissions"});
  EXPECT_TRUE(w.has_permission_checks);
  EXPECT_TRUE(w.has_custom_exception_handler);
  EXPECT_TRUE(w.has_http_exception);
}

TEST(ScalingAuth, FlagsFromSingleSigns) {
  struct Case {
    const char* name;
    std::vector<AnalyzedDefinition> defs;
    std::vector<CallEdge> edges;
    bool oauth2, jwt, http_exception, exception_handler;
  };
  // The last row shows the exception-handler flag reads only direct callees, while the OAuth2 sign
  // is found one level down in the test above. The MyHTTPException row shows HTTPException is not
  // matched as a substring.
  const Case cases[] = {
      {"bearer callee", {Def("a", "h").route()}, {edge("a.h", "OAuth2PasswordBearer")}, true, false, false, false},
      {"jwt declared dependency", {Def("a", "h").route().param("u", "decode_jwt")}, {}, false, true, false, false},
      {"bare HTTPException", {Def("a", "h").route()}, {edge("a.h", "HTTPException")}, false, false, true, false},
      {"lookalike exception", {Def("a", "h").route()}, {edge("a.h", "MyHTTPException")}, false, false, false, false},
      {"handler one level down", {Def("a", "h").route()},
       {edge("a.h", "setup"), edge("setup", "app.add_exception_handler")}, false, false, false, false},
  };
  for (const Case& c : cases) {
    const AuthWiring w = wiring_of(c.defs, c.edges);
    EXPECT_EQ(w.has_oauth2_provider, c.oauth2) << c.name;
    EXPECT_EQ(w.has_jwt, c.jwt) << c.name;
    EXPECT_EQ(w.has_http_exception, c.http_exception) << c.name;
    EXPECT_EQ(w.has_custom_exception_handler, c.exception_handler) << c.name;
  }
}

TEST(ScalingAuth, SecurityDependencyFoundTwiceIsListedOnce) {
  const AuthWiring w =
      wiring_of({Def("a", "h").route().param("s", "get_auth", true)}, {edge("a.h", "get_auth")});
  EXPECT_EQ(w.security_dependencies, std::vector<std::string>{"get_auth"});
  EXPECT_EQ(w.security_dependency_count, 1u);
}

// The straightforward form of an endpoint's security dependencies without calls: its parameters,
// then a depth-first expansion of its own seeds over every definition of each visited name.
std::vector<std::string> security_by_own_expansion(const std::vector<AnalyzedDefinition>& defs,
                                                   const AnalyzedDefinition& endpoint) {
  // Only the endpoint's own parameters get the keyword test. Parameters of definitions reached
  // through the chain count only when marked as security.
  std::vector<std::string> security;
  std::vector<std::string> stack;
  for (const parser::Parameter& p : endpoint.definition.parameters) {
    // A parameter without a dependency contributes its own name when it is security, and it is
    // never followed.
    if (!p.dependency) {
      if (p.is_security) security.push_back(p.name);
      continue;
    }
    // Only targets marked as dependencies are pushed. A target seen only through an unmarked
    // parameter can be listed but is not expanded.
    if (p.is_dependency) stack.push_back(*p.dependency);
    // The names used below are lower case already.
    const bool keyword = std::ranges::any_of(std::vector<std::string_view>{"oauth2", "security", "auth"},
                                             [&](std::string_view k) { return p.dependency->find(k) != std::string::npos; });
    if (p.is_security || keyword) security.push_back(*p.dependency);
  }
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string name = stack.back();
    stack.pop_back();
    // Each name is expanded at most once, checked when it is popped. This ends cycles, such as a
    // definition that depends on its own name.
    if (!visited.insert(name).second) continue;
    // Every definition with that name is expanded, whatever its module, because the chain is
    // followed by bare name.
    for (const AnalyzedDefinition& d : defs) {
      if (d.definition.name != name) continue;
      for (const parser::Parameter& p : d.definition.parameters) {
        if (!p.dependency) continue;
        if (p.is_dependency) stack.push_back(*p.dependency);
        if (p.is_security) security.push_back(*p.dependency);
      }
    }
  }
  // Sorting and then removing adjacent duplicates gives the sorted, distinct list the report is
  // compared with.
  std::ranges::sort(security);
  security.erase(std::unique(security.begin(), security.end()), security.end());
  return security;
}

TEST(ScalingAuth, ExpansionOverLikeNamedDefinitionsMatchesExpandingEachEndpoint) {
  // Few names over many modules: like-named definitions, chains through several like-named levels,
  // cycles, names without definitions, Depends and Security with and without targets.
  std::mt19937 random(11);
  // Six names, one of which never gets a definition, spread over eight modules, so like-named
  // definitions and cycles are common. The fixed seed makes every round reproducible.
  const std::vector<std::string> names = {"get_user", "get_token", "get_db", "verify", "oauth2_scheme", "nowhere"};
  auto pick = [&] { return names[random() % names.size()]; };
  for (int round = 0; round < 20; ++round) {
    std::vector<AnalyzedDefinition> defs;
    for (int i = 0; i < 40; ++i) {
      // Every fourth definition is an endpoint with its own name, h followed by its index; the
      // rest take a shared name.
      AnalyzedDefinition d = Def("svc.m" + std::to_string(random() % 8), i % 4 == 0 ? "h" + std::to_string(i) : pick());
      if (i % 4 == 0) d = Def(d.module_path, d.definition.name).route();
      for (std::size_t n = random() % 4; n > 0; --n) {
        parser::Parameter p;
        p.name = "p" + std::to_string(n);
        if (random() % 5 != 0) p.dependency = pick();
        p.is_security = random() % 3 == 0;
        // Here a security parameter is always a dependency too, so its target is both listed and
        // expanded.
        p.is_dependency = p.is_security || random() % 4 != 0;
        d.definition.parameters.push_back(std::move(p));
      }
      defs.push_back(std::move(d));
    }
    const FastapiScalingReport r = run(quiet_policy(), defs);
    std::size_t endpoint = 0;
    for (const AnalyzedDefinition& d : defs) {
      // Definitions with tags are taken as the endpoints. The report must list their wiring in
      // definition order, one entry each, with none left over.
      if (d.definition.tags.empty()) continue;
      ASSERT_LT(endpoint, r.auth_wiring.size());
      EXPECT_EQ(r.auth_wiring[endpoint].qualified_name, d.module_path + "." + d.definition.name);
      EXPECT_EQ(r.auth_wiring[endpoint].security_dependencies, security_by_own_expansion(defs, d)) << round;
      ++endpoint;
    }
    EXPECT_EQ(endpoint, r.auth_wiring.size());
  }
}

}  // namespace
}  // namespace tovik::atlas::fastapi
