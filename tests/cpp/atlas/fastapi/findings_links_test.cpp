// Settings classes linked to the environment reads of their module, and endpoints linked to the
// test code that calls them.
#include <gtest/gtest.h>

#include "scaling_fixture.h"

namespace tovik::atlas::fastapi {
namespace {

using testing::Def;
using testing::edge;
using testing::quiet_policy;
using testing::run;

// Settings and Other extend BaseSettings and are settings classes; Quiet extends BaseModel and is
// not one. refresh and load are method definitions of the module, which is what lets edges from
// Helper.refresh and Settings.load count.
TEST(ScalingSettingsLinks, DefaultPolicyLinksSettingsMethodsOfTheModule) {
  const std::vector<AnalyzedDefinition> defs{
      Def("app.config", "Settings").bases({"BaseSettings"}),
      Def("app.config", "load").method_of("Settings"),
      Def("app.config", "Other").bases({"BaseSettings"}),
      Def("app.config", "refresh").method_of("Helper"),
      Def("app.config", "plain_function"),
      Def("app.config", "Quiet").bases({"BaseModel"}),
  };
  const FastapiScalingReport r =
      run(default_scaling_policy(), defs,
          {edge("app.config.Settings", "os.getenv", 1, "app/config.py"),
           edge("app.config.Settings.load", "os.environ.get", 2, "app/config.py"),
           edge("app.config.Helper.refresh", "os.getenv", 3, "app/config.py"),
           edge("app.config.plain_function", "os.getenv", 4, "app/config.py"),
           edge("app.config.Settings", "os.getenv", 5, "src/app/config.py"),
           edge("other.Settings", "os.getenv", 6, "app/config.py")});
  // The default policy's env patterns give env_access hits of Medium severity.
  const CallHit getenv{"os.getenv", "os.getenv", "env_access", ScalingSeverity::Medium};
  const CallHit environ{"os.environ.get", "os.environ.get", "env_access", ScalingSeverity::Medium};
  ASSERT_EQ(r.config_env_links.size(), 2u);
  // Edges in load order (by caller name, then line): Helper.refresh, Settings, Settings.load. A
  // method of any class of the module counts; a plain function, another file or module does not.
  EXPECT_EQ(r.config_env_links[0],
            (ConfigEnvLink{"app.config.Settings", "app/config.py", {getenv, getenv, environ}}));
  // Edges from methods go to every settings class of the module, while the edge whose caller is
  // the class itself goes only to Settings. The getenv from src/app/config.py is dropped. So
  // Settings gets one getenv from its own edge and one from refresh.
  EXPECT_EQ(r.config_env_links[1], (ConfigEnvLink{"app.config.Other", "app/config.py", {getenv, environ}}));
  // No endpoint is defined, so the endpoint env list stays empty.
  EXPECT_TRUE(r.env_links.empty());
}

// Every module gets the same Settings.reload caller. The edges of m0, m2 and m3 find no reload
// method in their own module, and app.m1's Loader.reload does not lend the suffix to them.
TEST(ScalingSettingsLinks, OnlyMethodsOfTheSameModuleLendSuffixes) {
  // Many modules, each with one settings class; only app.m1 has a method, reload.
  std::vector<AnalyzedDefinition> defs;
  std::vector<CallEdge> edges;
  for (int i = 0; i < 4; ++i) {
    const std::string module = "app.m" + std::to_string(i);
    const std::string file = "app/m" + std::to_string(i) + ".py";
    defs.push_back(Def(module, "Settings").bases({"BaseSettings"}));
    edges.push_back(edge(module + ".Settings.reload", "os.getenv", 1, file));
  }
  defs.push_back(Def("app.m1", "reload").method_of("Loader"));
  const FastapiScalingReport r = run(default_scaling_policy(), defs, edges);
  const CallHit getenv{"os.getenv", "os.getenv", "env_access", ScalingSeverity::Medium};
  EXPECT_EQ(r.config_env_links, (std::vector<ConfigEnvLink>{{"app.m1.Settings", "app/m1.py", {getenv}}}));
}

// Under quiet_policy, even an edge from the settings class itself to os.getenv yields no link.
TEST(ScalingSettingsLinks, NothingWithoutEnvPatterns) {
  FastapiScalingPolicy policy = quiet_policy();
  const FastapiScalingReport r = run(policy, {Def("app.config", "Settings").bases({"BaseSettings"})},
                                     {edge("app.config.Settings", "os.getenv", 1, "app/config.py")});
  EXPECT_TRUE(r.config_env_links.empty());
}

// A caller file is test code when its last path part starts with "test_" or ends in "_test" before
// the extension, in any case. It also counts when a folder named tests follows at least one other
// folder, and backslashes separate parts as well. So "tests/.." and "app/test_helpers/x.py" fail,
// while "app/tests/.." and a trailing slash still pass.
TEST(ScalingTestLinks, TestCodeByPath) {
  struct Case {
    const char* caller_file;
    bool is_test;
  };
  const Case cases[] = {
      {"tests/test_users.py", true},      {"tests/users_check.py", false},   {"src/tests/users_check.py", true},
      {"C:\\proj\\TESTS\\api.py", true},   {"app/Users_Test.py", true},       {"app/_test.py", true},     {"app/test.py", false},
      {"app/test_helpers/x.py", false},   {"test_users.py", true},           {"app/tests/..", true},
      {"tests/..", false},                {"app/test_x.py/", true},
  };
  for (const Case& c : cases) {
    const FastapiScalingReport r =
        run(quiet_policy(), {Def("app.api", "list_users").route()}, {edge("t.caller", "list_users", 3, c.caller_file)});
    EXPECT_EQ(r.test_links.size(), c.is_test ? 1u : 0u) << c.caller_file;
  }
}

// Links from qualified-name calls come first, then those from bare-name calls. A bare-name call
// links every endpoint with that bare name, while a qualified call links only its own endpoint.
TEST(ScalingTestLinks, QualifiedThenBareNameWithoutRepeats) {
  const std::vector<AnalyzedDefinition> defs{Def("app.api", "list_users").route(), Def("other.api", "list_users").route(),
                                             Def("", "root").route().file(".py")};
  const FastapiScalingReport r =
      run(quiet_policy(), defs,
          {edge("tests.test_api.test_bare", "list_users", 7, "tests/test_api.py"),
           edge("tests.test_api.test_qualified", "app.api.list_users", 4, "tests/test_api.py"),
           edge("tests.test_api.test_qualified", "app.api.list_users", 9, "tests/test_api.py"),
           edge("tests.test_api.test_root", "root", 2, "tests/test_api.py")});
  std::vector<std::string> got;
  for (const EndpointTestLink& l : r.test_links) got.push_back(l.endpoint + "<-" + l.test_caller + ":" + std::to_string(l.call_line));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "app.api.list_users<-tests.test_api.test_qualified:4",
                     "app.api.list_users<-tests.test_api.test_qualified:9",
                     "app.api.list_users<-tests.test_api.test_bare:7",
                     "other.api.list_users<-tests.test_api.test_bare:7",
                     // At the project root the qualified name is the bare name: one lookup's edges
                     // found twice are listed once.
                     "root<-tests.test_api.test_root:2",
                 }));
  // Each link carries both files and the call line of the test edge.
  EXPECT_EQ(r.test_links[0],
            (EndpointTestLink{"app.api.list_users", "app/api.py", "tests.test_api.test_qualified", "tests/test_api.py", 4}));
}

}  // namespace
}  // namespace tovik::atlas::fastapi
