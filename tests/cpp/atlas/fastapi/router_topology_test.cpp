// The router topology from in-memory definitions: endpoints into routers, prefixes, the includes
// between routers (never a router of its own, never between equal prefixes) and the JSON form.
#include "atlas/fastapi/router_topology.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "atlas/fastapi/router_topology_json.h"

namespace tovik::atlas::fastapi {
namespace {

using parser::Definition;
using parser::FastapiRole;

/// A route handler `name` in `module` ("app.api.items"), registered on `router` ("" for none).
AnalyzedDefinition route(std::string module, std::string name, std::string router,
                         std::optional<std::string> prefix = std::nullopt, std::vector<std::string> verbs = {"get"}) {
  // Builds a route definition whose file path is the module with dots turned into slashes plus
  // ".py" ("app.api.items" gives "app/api/items.py"), with an "http_" tag per verb, then
  // "fastapi_route", and the router tag last.
  AnalyzedDefinition a;
  a.module_path = module;
  a.file_path = module;
  for (char& c : a.file_path) {
    if (c == '.') c = '/';
  }
  a.file_path += ".py";
  a.definition.name = std::move(name);
  for (const std::string& verb : verbs) a.definition.tags.push_back("http_" + verb);
  a.definition.tags.push_back("fastapi_route");
  // The router tag must stay last: includes_by_comparing_all reads the router name by cutting the
  // seven characters of "router_" from the final tag, and an empty router leaves an empty name.
  a.definition.tags.push_back("router_" + router);
  a.definition.fastapi_roles = {FastapiRole::Route};
  a.definition.route_path = "/";
  a.definition.router_prefix = std::move(prefix);
  return a;
}

/// name -> (prefix or "-", includes joined by ",") of every router.
std::map<std::string, std::pair<std::string, std::string>> shape(const RouterTopology& topology) {
  // Flattens the topology so whole shapes compare at once: a router with no prefix shows "-", and
  // includes keep the order the node lists them in.
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const RouterNode& node : topology.routers) {
    std::string includes;
    for (const std::string& name : node.includes) includes += (includes.empty() ? "" : ",") + name;
    out[node.name] = {node.prefix.value_or("-"), includes};
  }
  return out;
}

using Shape = std::map<std::string, std::pair<std::string, std::string>>;

// Each case lists definitions and the expected routers; a router named "" appears as "unscoped",
// and routers with equal prefixes never include one another.
TEST(RouterTopologyTest, IncludesBetweenRouters) {
  struct Case {
    const char* name;
    std::vector<AnalyzedDefinition> definitions;
    Shape expected;
  };
  // In the made-parent case "api" existed without a prefix and takes "/api/shop", while "shop"
  // keeps "/zzz" yet still includes "orders", whose first segment names it. With "/v1" held twice,
  // "deep" picks "left", the smaller name, and both "/v1" routers, having one segment, fall back
  // to app.
  const Case cases[] = {
      {"nested prefix", {route("a.items", "f", "items", "/api/items"), route("a.api", "g", "api_router", "/api")},
       {{"api_router", {"/api", "items"}}, {"items", {"/api/items", ""}}}},
      {"byte prefix, not segments", {route("a.x", "f", "apis", "/apis"), route("a.y", "g", "api", "/api")},
       {{"api", {"/api", "apis"}}, {"apis", {"/apis", ""}}}},
      {"longest prefix wins",
       {route("a.x", "f", "deep", "/api/v1/items"), route("a.y", "g", "v1", "/api/v1"), route("a.z", "h", "api", "/api")},
       {{"api", {"/api", "v1"}}, {"deep", {"/api/v1/items", ""}}, {"v1", {"/api/v1", "deep"}}}},
      {"parent made from the first segment", {route("a.users", "f", "users", "/api/shop/users")},
       {{"api", {"/api/shop", "users"}}, {"users", {"/api/shop/users", ""}}}},
      {"a made parent keeps an existing prefix and takes a missing one",
       {route("a.users", "f", "users", "/api/shop/users"), route("a.api", "g", "api"),
        route("a.orders", "h", "orders", "/shop/orders"), route("a.shop", "i", "shop", "/zzz")},
       {{"api", {"/api/shop", "users"}}, {"orders", {"/shop/orders", ""}}, {"shop", {"/zzz", "orders"}},
        {"users", {"/api/shop/users", ""}}}},
      {"a router is never its own parent", {route("a.api", "f", "api", "/api/shop")},
       {{"api", {"/api/shop", ""}}}},
      {"...and then falls back to app",
       {route("a.api", "f", "api", "/api/shop"), route("a.main", "g", "app")},
       {{"api", {"/api/shop", ""}}, {"app", {"-", "api"}}}},
      {"equal prefixes are siblings", {route("a.x", "f", "left", "/api"), route("a.y", "g", "right", "/api")},
       {{"left", {"/api", ""}}, {"right", {"/api", ""}}}},
      {"equal prefixes share the parent a longer one finds",
       {route("a.x", "f", "left", "/v1"), route("a.y", "g", "right", "/v1"), route("a.z", "h", "deep", "/v1/deep"),
        route("a.main", "m", "app")},
       {{"app", {"-", "left,right"}}, {"deep", {"/v1/deep", ""}}, {"left", {"/v1", "deep"}},
        {"right", {"/v1", ""}}}},
      {"no prefix or one segment: app includes it",
       {route("a.main", "f", "app"), route("a.u", "g", "users", "/users"), route("a.x", "h", "")},
       {{"app", {"-", "unscoped,users"}}, {"unscoped", {"-", ""}}, {"users", {"/users", ""}}}},
      {"without app nobody does", {route("a.u", "g", "users", "/users"), route("a.x", "h", "other")},
       {{"other", {"-", ""}}, {"users", {"/users", ""}}}},
  };
  // Each failure names its case, since the whole table runs in one test.
  for (const Case& c : cases) EXPECT_EQ(shape(build_router_topology(c.definitions)), c.expected) << c.name;
}

// Endpoints count as routes through either the "fastapi_route" tag or the Route role; helper has
// neither and is left out. Endpoints come out sorted by qualified name, modules once each in
// order, HTTP methods deduplicated and sorted.
TEST(RouterTopologyTest, GroupsEndpointsIntoRouters) {
  AnalyzedDefinition method = route("app.views", "get", "router");
  // A class path puts the class into the qualified name, giving "app.views.ItemView.get".
  method.definition.class_path = "ItemView";
  AnalyzedDefinition tagged_only = route("app.b", "tagged", "router", "/later");
  // Keeps only the tag, so this route is found through "fastapi_route"; its "/later" is the
  // router's only prefix.
  tagged_only.definition.fastapi_roles.clear();
  AnalyzedDefinition role_only = route("app.b", "role", "router");
  // Drops "fastapi_route" but keeps the Route role, and its single verb gives methods {"put"}.
  role_only.definition.tags = {"router_router", "http_put"};
  // Not a route: it has neither the role nor the route tag, although it names the router.
  AnalyzedDefinition not_a_route;
  not_a_route.module_path = "app.b";
  not_a_route.definition.name = "helper";
  not_a_route.definition.tags = {"router_router"};
  const std::vector<AnalyzedDefinition> definitions{
      route("app.b", "second", "router", std::nullopt, {"post", "get", "post"}),
      route("app.a", "first", "router"),
      tagged_only,
      role_only,
      method,
      not_a_route,
      route("app.main", "health", "app"),
      route("", "bare", "app"),
  };
  const RouterTopology topology = build_router_topology(definitions);
  // Only "app" and "router" are built, with the app router first here.
  ASSERT_EQ(topology.routers.size(), 2u);
  const RouterNode& app = topology.routers[0];
  const RouterNode& router = topology.routers[1];
  EXPECT_EQ(router.name, "router");
  EXPECT_FALSE(router.is_app);
  EXPECT_EQ(router.prefix, "/later");  // the first prefix met among its endpoints
  EXPECT_EQ(router.modules, (std::vector<std::string>{"app.a", "app.b", "app.views"}));
  std::vector<std::string> names;
  for (const TopologyEndpoint& e : router.endpoints) names.push_back(e.qualified_name);
  EXPECT_EQ(names, (std::vector<std::string>{"app.a.first", "app.b.role", "app.b.second", "app.b.tagged",
                                             "app.views.ItemView.get"}));
  // The verbs "post", "get", "post" become {"get", "post"}, and the missing prefix stays nullopt
  // on the endpoint.
  EXPECT_EQ(router.endpoints[2], (TopologyEndpoint{"app.b.second", "app/b.py", {"get", "post"}, "/", std::nullopt}));
  EXPECT_EQ(router.endpoints[1].http_methods, std::vector<std::string>{"put"});

  EXPECT_EQ(app.name, "app");
  EXPECT_TRUE(app.is_app);
  EXPECT_EQ(app.includes, std::vector<std::string>{"router"});
  // The app's endpoints are also reported as direct app routes, in the same order.
  ASSERT_EQ(topology.direct_app_routes.size(), 2u);
  EXPECT_EQ(topology.direct_app_routes[0].qualified_name, ".bare");  // the dot stays without a module
  EXPECT_EQ(topology.direct_app_routes, app.endpoints);

  // No definitions give no routers, not even an app router.
  EXPECT_TRUE(build_router_topology({}).routers.empty());
}

// The JSON form writes keys in sorted order and null for a missing prefix, and refuses text that
// is not valid UTF-8.
TEST(RouterTopologyTest, JsonFormHasSortedKeysAndNulls) {
  const std::vector<AnalyzedDefinition> definitions{route("app.main", "health", "app")};
  auto json = router_topology_to_json(build_router_topology(definitions));
  ASSERT_TRUE(json);
  const nlohmann::json endpoint = {{"file_path", "app/main.py"}, {"http_methods", {"get"}},
                                   {"qualified_name", "app.main.health"}, {"route_path", "/"},
                                   {"router_prefix", nullptr}};
  const nlohmann::json expected = {
      {"direct_app_routes", {endpoint}},
      {"routers",
       {{{"endpoints", {endpoint}}, {"includes", nlohmann::json::array()}, {"is_app", true},
         {"modules", {"app.main"}}, {"name", "app"}, {"prefix", nullptr}}}}};
  EXPECT_EQ(*json, expected);

  std::vector<AnalyzedDefinition> bad{route("app.main", "health", "app")};
  // A file path that is not valid UTF-8 makes the whole conversion fail with kInvalidTextUtf8
  // instead of giving a JSON value.
  bad[0].file_path = "bad\xff.py";
  auto refused = router_topology_to_json(build_router_topology(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kInvalidTextUtf8);
}

// The straightforward form of the includes: every router with endpoints (in name order) compares
// its prefix with the prefix of every other router, parents made on the way included.
Shape includes_by_comparing_all(const std::vector<AnalyzedDefinition>& definitions) {
  // Reference model: for each router with endpoints, in name order, scan every other router for
  // the longest shorter non-empty prefix that starts its own; failing that, make a parent from the
  // first segment; failing that, use app.
  std::map<std::string, std::optional<std::string>> prefixes;
  std::map<std::string, std::set<std::string>> includes;
  for (const AnalyzedDefinition& d : definitions) {
    // Strips "router_" from the last tag; an empty router name becomes "unscoped", as in the
    // topology.
    std::string name = d.definition.tags.back().substr(7);
    if (name.empty()) name = "unscoped";
    auto [it, inserted] = prefixes.try_emplace(name, d.definition.router_prefix);
    // A router takes the first prefix met among its definitions; a later definition fills it only
    // while it is still missing.
    if (!it->second) it->second = d.definition.router_prefix;
  }
  // Names are copied before the loop, so made parents are not visited themselves but, once
  // inserted, serve as held prefixes for later routers.
  std::vector<std::string> names;
  for (const auto& [name, prefix] : prefixes) names.push_back(name);
  for (const std::string& name : names) {
    std::optional<std::string> parent;
    if (const std::optional<std::string> prefix = prefixes.at(name)) {
      for (const auto& [other, q] : prefixes) {
        // Equal prefixes fail the length test, so routers sharing a prefix stay siblings.
        if (other == name || !q || q->empty() || q->size() >= prefix->size() || !prefix->starts_with(*q)) continue;
        if (!parent || q->size() > prefixes.at(*parent)->size()) parent = other;  // map order: smaller name first
      }
      std::vector<std::string> parts;
      // Runs only when no held prefix matched; empty segments from doubled or trailing slashes are
      // dropped, so "/api//shop" gives api and shop.
      for (std::size_t start = 0; !parent && start < prefix->size();) {
        std::size_t slash = std::min(prefix->find('/', start), prefix->size());
        if (slash > start) parts.push_back(prefix->substr(start, slash - start));
        start = slash + 1;
      }
      // A parent needs two segments and a first segment other than the router's own name;
      // "/api/shop/users" on router users gives parent "api" with prefix "/api/shop".
      if (parts.size() >= 2 && parts.front() != name) {
        std::string parent_prefix;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent_prefix += "/" + parts[i];
        // An existing router keeps its own prefix and only a missing one is filled.
        auto [it, inserted] = prefixes.try_emplace(parts.front(), parent_prefix);
        if (!it->second) it->second = parent_prefix;
        parent = parts.front();
      }
    }
    // app never includes itself, and no router falls back when there is no app router.
    if (!parent && name != "app" && prefixes.contains("app")) parent = "app";
    if (parent) includes[*parent].insert(name);
  }
  Shape out;
  for (const auto& [name, prefix] : prefixes) {
    std::string joined;
    for (const std::string& included : includes[name]) joined += (joined.empty() ? "" : ",") + included;
    // Made parents appear in the output too, with their prefix and sorted includes.
    out[name] = {prefix.value_or("-"), joined};
  }
  return out;
}

TEST(RouterTopologyTest, ManyRoutersIncludeAsComparingEveryPairWould) {
  // Prefixes from few segments: routers sharing a prefix (ties go to the smaller name), prefixes
  // that are byte prefixes of others, parents made from first segments that later routers find,
  // routers named like segments and the app router.
  std::mt19937 random(5);
  // The empty segment makes doubled slashes, "apis" makes byte prefixes that are not segment
  // prefixes, and "app" or "api" as a first segment can name an existing router.
  const std::vector<std::string> segments = {"api", "v1", "app", "r1", "", "apis"};
  const std::vector<std::string> routers = {"app", "api", "r1", "r2", "v1", "users", ""};
  for (int round = 0; round < 50; ++round) {
    std::vector<AnalyzedDefinition> definitions;
    for (int i = 0; i < 25; ++i) {
      std::optional<std::string> prefix;
      // One definition in four has no prefix; the rest may still get an empty one when no segment
      // is drawn.
      if (random() % 4 != 0) {
        prefix = "";
        for (std::size_t n = random() % 4; n > 0; --n) prefix->append("/" + segments[random() % segments.size()]);
      }
      // Names get a digit half the time, so one base name splits into several routers; a bare ""
      // becomes "unscoped".
      const std::string router = routers[random() % routers.size()] + (random() % 2 ? std::to_string(i % 3) : "");
      definitions.push_back(route("m" + std::to_string(i), "h", router, prefix));
    }
    EXPECT_EQ(shape(build_router_topology(definitions)), includes_by_comparing_all(definitions)) << round;
  }
}

TEST(RouterTopologyTest, BytePrefixesOfManyLengthsIncludeAsComparingEveryPairWould) {
  // Prefixes of few letters, so that many routers hold byte prefixes of one another at many
  // lengths, and several hold the same prefix (ties go to the smaller name).
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<AnalyzedDefinition> definitions;
    for (int i = 0; i < 30; ++i) {
      // Prefixes start with "/" two times in three, so an empty prefix, which is never a parent,
      // also occurs.
      std::string prefix = random() % 3 != 0 ? "/" : "";
      for (std::size_t n = random() % 10; n > 0; --n) prefix.push_back("/ab"[random() % 3]);
      // Twenty names over thirty definitions make routers hold several definitions, each router
      // keeping the first prefix it meets.
      definitions.push_back(route("m" + std::to_string(i), "h", "r" + std::to_string(random() % 20), prefix));
    }
    EXPECT_EQ(shape(build_router_topology(definitions)), includes_by_comparing_all(definitions)) << round;
  }
}

// "half" (100000 bytes) is a held prefix of both "deep" (200001 bytes) and "near", and "/a" is a
// held prefix of "half", so each finds the longest one below it.
TEST(RouterTopologyTest, LongPrefixFindsTheLongestHeldPrefixOfIt) {
  const std::string long_prefix = "/" + std::string(200000, 'a');
  const std::vector<AnalyzedDefinition> definitions = {
      route("m1", "h", "deep", long_prefix),
      route("m2", "h", "half", long_prefix.substr(0, 100000)),
      route("m3", "h", "near", long_prefix.substr(0, 100000) + "b"),
      route("m4", "h", "top", "/a"),
  };
  const Shape got = shape(build_router_topology(definitions));
  EXPECT_EQ(got.at("half").second, "deep,near");
  EXPECT_EQ(got.at("top").second, "half");
  EXPECT_EQ(got, includes_by_comparing_all(definitions));
}

}  // namespace
}  // namespace tovik::atlas::fastapi
