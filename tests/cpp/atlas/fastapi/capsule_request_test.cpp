// Route scoring and the choice of the capsule's endpoint, with every refusal text.
#include "atlas/fastapi/capsule_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capsule_fixture.h"

namespace tovik::atlas::fastapi {
namespace {

using testing::artifact;
using testing::endpoint;

// Every row fits one tally: 100 when both texts are equal once the outer slashes are stripped, 50
// when the segment counts agree, 10 for each literal segment equal to the request segment at its
// position, -5 for each plain parameter and 0 for a converter one. For example, /items/{item_id}
// against /items/42 is 50 + 10 - 5 = 55, and /a/{id} against /a/b/c is 10 - 5 = 5.
TEST(ScoreRoutePathTest, ScoresTemplatesAgainstRequestPaths) {
  struct Case {
    const char* route;
    const char* request;
    int32_t score;
  };
  const Case cases[] = {
      {"/items/{item_id}", "/items/42", 55},       // same count, literal, plain parameter
      {"/items/", "/items", 160},                  // equal once the outer slashes go
      {"/files/{file_path:path}", "/files/a", 60},  // a converter parameter costs nothing
      {"/a/{id}", "/a/b/c", 5},                    // counts differ
      {"/", "", 150},                              // both strip to the empty text
      {"/x/{:x}", "/x/{:x}", 170},                 // a colon at the edge makes a literal
      {"/x/{y:}", "/x/z", 60},
      {"/x/{}", "/x/q", 60},                       // too short for a parameter: a literal
      {"/Items", "/items", 50},                    // literals are case-sensitive
      {"//a//b//", "a/b", 70},                     // inner slashes stay in the text, not in segments
      {"/a b/", "/ a b", 50},                      // only slashes are stripped, spaces stay
      {"/users", "/orders/1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(score_route_path(c.route, c.request), c.score) << c.route << " against " << c.request;
  }
}

// Matching is all or nothing. Literals must be equal byte for byte. A plain or unknown-converter
// parameter takes one or more characters without a slash. int takes digits only; float takes
// digits with an optional fraction; uuid takes the lower-case dashed form. path takes anything,
// slashes included, or nothing.
TEST(RouteMatchesTest, MatchesAsUrlRoutingDoes) {
  struct Case {
    const char* route;
    const char* request;
    bool matches;
  };
  // Several rows need a search over splits. /{a}-{b} against /x-y-z succeeds with a=x, b=y-z.
  // /{a:path}/x/{b:path}/y against /1/x/2/x/3/y succeeds with a=1 or a=1/x/2. A trailing /z leaves
  // no split that ends in y.
  const Case cases[] = {
      {"/items/{item_id}", "/items/42", true},
      {"/items/{item_id}", "/orders/42", false},  // a literal must be equal
      {"/genai-types", "/nope", false},           // as many segments is not enough
      {"/items/", "/items", true},                // outer slashes do not count
      {"/items", "/items/", true},
      {"/items/{id}", "/items/42/", true},
      {"/", "", true},
      {"/", "/x", false},
      {"/a/{id}", "/a/b/c", false},
      {"/a/{id}", "/a", false},
      {"/a/{id}", "/a//", false},                 // stripped to /a: the parameter has nothing
      {"/a/{id}/b", "/a//b", false},              // a parameter takes at least one character
      {"/a/b", "/a//b", false},
      {"//a//b//", "a//b", true},                 // inner slashes are literal text
      {"/x/{:x}", "/x/{:x}", true},               // a colon at the edge makes a literal
      {"/x/{:x}", "/x/y", false},
      {"/x/{y:}", "/x/z", false},
      {"/x/{y:}", "/x/{y:}", true},
      {"/x/{}", "/x/{}", true},
      {"/x/{}", "/x/q", false},
      {"/{a{b}", "/{ax", true},                   // only the innermost braces make a parameter
      {"/Items", "/items", false},                // literals are case-sensitive
      {"/a b/", "/ a b", false},                  // only slashes are stripped
      // A parameter may share its segment with literal text or another parameter.
      {"/files/{name}.txt", "/files/report.txt", true},
      {"/files/{name}.txt", "/files/.txt", false},
      {"/files/{name}.txt", "/files/a/b.txt", false},
      {"/files/{name}.txt", "/files/report.csv", false},
      {"/{a}-{b}", "/x-y-z", true},
      {"/{a}-{b}", "/x-", false},
      {"/v{major:int}.{minor:int}", "/v2.10", true},
      {"/v{major:int}.{minor:int}", "/v2.x", false},
      // Converters.
      {"/{n:int}", "/7", true},
      {"/{n:int}", "/seven", false},
      {"/{n:int}", "/-7", false},
      {"/{x:float}", "/1.5", true},
      {"/{x:float}", "/15", true},
      {"/{x:float}", "/1.", false},
      {"/{x:float}", "/.5", false},
      {"/{x:float}", "/1.5.6", false},
      {"/{x:float}.{y:float}", "/1.5.6", true},
      {"/{u:uuid}", "/123e4567-e89b-12d3-a456-426614174000", true},
      {"/{u:uuid}", "/123E4567-E89B-12D3-A456-426614174000", false},
      {"/{u:uuid}", "/123e4567-e89b-12d3-a456-42661417400", false},
      {"/{u:uuid}", "/123e4567e89b12d3a456426614174000", false},
      {"/{u:uuid}.json", "/123e4567-e89b-12d3-a456-426614174000.json", true},
      {"/{u:uuid}", "/{u:uuid}/", true},          // a route named by its own template
      {"/{n:int}/x", "/{n:int}/y", false},
      {"/{s:str}", "/a-b", true},
      {"/{t:slug}", "/a-b", true},                // an unknown converter takes what str takes
      {"/{t:slug}", "/a/b", false},
      // A path parameter takes anything, slashes included, possibly nothing.
      {"/files/{p:path}", "/files/a/b/c", true},
      {"/files/{p:path}", "/files/a", true},
      {"/files/{p:path}", "/files/", true},
      {"/files/{p:path}", "/files", true},        // the request's left-out trailing slash
      {"/files/{p:path}", "/filesx", false},
      {"/{p:path}/meta", "/a/b/meta", true},
      {"/{p:path}/meta", "/meta", false},
      {"/{full_path:path}", "/assets/app.js", true},
      {"/{full_path:path}", "/", true},
      {"/objects/{bucket}/{key:path}", "/objects/b1/dir/k.txt", true},
      {"/objects/{bucket}/{key:path}", "/objects/b1", true},
      {"/objects/{bucket}/{key:path}", "/objects", false},
      {"/{a:path}/x/{b:path}/y", "/1/x/2/x/3/y", true},
      {"/{a:path}/x/{b:path}/y", "/1/x/2/x/3/y/z", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_matches(c.route, RequestPath(c.request)), c.matches) << c.route << " against " << c.request;
  }
}

// Routes that would make a backtracking matcher try every split of a long path: each must be
// answered, and correctly.
TEST(RouteMatchesTest, ManyParametersAgainstALongPathAreAnswered) {
  // Forty path parameters before a literal end. The negative case has no end segment, so every way
  // of dividing the 20000 segments among the parameters fails; the positive case differs only by
  // its trailing /end.
  std::string route;
  for (int i = 0; i < 40; ++i) route += "/{p" + std::to_string(i) + ":path}";
  std::string long_path;
  for (int i = 0; i < 20000; ++i) long_path += "/a";
  EXPECT_FALSE(route_matches(route + "/end", RequestPath(long_path)));
  EXPECT_TRUE(route_matches(route + "/end", RequestPath(long_path + "/end")));
  std::string plain;
  // Forty plain parameters packed into one segment before a literal !. Each needs at least one
  // character, so 40000 letters allow a vast number of splits, and only the request ending in !
  // can match.
  for (int i = 0; i < 40; ++i) plain += "{s" + std::to_string(i) + "}";
  EXPECT_FALSE(route_matches("/" + plain + "!", RequestPath("/" + std::string(40000, 'a'))));
  EXPECT_TRUE(route_matches("/" + plain + "!", RequestPath("/" + std::string(40000, 'a') + "!")));
}

// Verbs compare case-insensitively but as whole words: post matches POST, posts does not. A
// missing verb or a missing route makes the endpoint unscorable, shown as nullopt rather than as a
// low score.
TEST(ScoreRouteTest, MatchesVerbsInAnyCaseAndNeedsARoute) {
  const Artifact post = endpoint("app.api.create", "POST", "/items");
  EXPECT_EQ(score_route(post, "post", RequestPath("/items")), 160);
  EXPECT_EQ(score_route(post, "get", RequestPath("/items")), std::nullopt);
  EXPECT_EQ(score_route(post, "posts", RequestPath("/items")), std::nullopt);
  EXPECT_EQ(score_route(endpoint("app.api.x", std::nullopt, "/items"), "post", RequestPath("/items")), std::nullopt);
  EXPECT_EQ(score_route(endpoint("app.api.x", "post", std::nullopt), "post", RequestPath("/items")), std::nullopt);
  EXPECT_EQ(score_route(post, "post", RequestPath("/orders")), std::nullopt);  // a route that does not match
}

TEST(ScoreRouteTest, ARouteOnAPrefixedRouterAlsoMatchesItsFullPath) {
  // With a router prefix, the route is tried both joined to the prefix and alone, and the score of
  // a form that matches is returned. /v1/{user_id} against /v1/7 gives 50 + 10 - 5 = 55.
  Artifact get = endpoint("app.routers.users.get_user", "get", "/{user_id}");
  get.router_prefix = "/v1/";
  EXPECT_EQ(score_route(get, "get", RequestPath("/v1/7")), 55);  // the route alone scores -5
  // /7 does not fit the joined form, so the result comes from /{user_id} alone: 50 for one segment
  // each, minus 5 for the parameter.
  EXPECT_EQ(score_route(get, "get", RequestPath("/7")), 45);     // the route alone still counts
  Artifact root = endpoint("app.routers.users.list_users", "get", "/");
  root.router_prefix = "/users";
  // The root route joined to /users strips to users, equal to the request: 100 + 50 + 10 = 160.
  EXPECT_EQ(score_route(root, "get", RequestPath("/users/")), 160);
  // Neither form serves /x/y: the joined one's literal differs, the declared one is too short.
  Artifact item = endpoint("app.items.read_item", "get", "/{item_id}");
  item.router_prefix = "/items";
  EXPECT_EQ(score_route(item, "get", RequestPath("/x/y")), std::nullopt);
}

// A plain function, two GET routes under /items in different modules, one POST and one endpoint
// without a route. Their file paths follow from their names: app/api/items.py and
// app/api/other.py.
std::vector<Artifact> shop() {
  return {
      artifact("app.api.helpers.not_an_endpoint"),
      endpoint("app.api.items.read_item", "get", "/items/{item_id}", 10),
      endpoint("app.api.items.create_item", "post", "/items", 20),
      endpoint("app.api.items.unrouted", "get", std::nullopt, 30),
      endpoint("app.api.other.read_item", "get", "/items/{id}", 5),
  };
}

TruthCapsuleRequest by_route(std::string method, std::string path, bool strict = false) {
  TruthCapsuleRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.strict = strict;
  return request;
}

TruthCapsuleRequest by_handler(std::string name) {
  TruthCapsuleRequest request;
  request.handler_qualified_name = std::move(name);
  return request;
}

// Turns a resolution outcome into one comparable string: the chosen name on success, or the reason
// of a non-recoverable AtlasUnavailable. Any other error kind gets a marker, so a mismatch shows
// what came back instead.
std::string refusal(const std::vector<Artifact>& artifacts, const TruthCapsuleRequest& request) {
  auto resolved = resolve_capsule_endpoint(artifacts, request);
  if (resolved) return "resolved to " + resolved->endpoint->qualified_name;
  const auto* unavailable = std::get_if<core::atlas_errors::AtlasUnavailable>(&resolved.error().value);
  if (unavailable == nullptr) return "another error: " + resolved.error().to_string();
  EXPECT_FALSE(unavailable->recoverable);
  return unavailable->reason;
}

// The rows show the order of checks. An unsupported mode is reported even when there are no
// endpoints, and missing endpoints are reported even for a request that names nothing. The mode
// comparison is case-sensitive, so Static is refused.
TEST(ResolveCapsuleEndpointTest, RefusesEachBadRequestWithItsReason) {
  TruthCapsuleRequest wrong_mode = by_route("get", "/items/1");
  wrong_mode.mode = "Static";
  TruthCapsuleRequest method_only;
  method_only.method = "get";
  std::vector<Artifact> no_endpoints{artifact("app.main.helper")};
  // Two routes on /x with equal scores; only strict mode turns this tie into a refusal.
  std::vector<Artifact> twins{endpoint("b.api.x", "get", "/x"), endpoint("a.api.x", "get", "/x")};

  struct Case {
    const char* name;
    std::vector<Artifact> artifacts;
    TruthCapsuleRequest request;
    std::string reason;
  };
  const Case cases[] = {
      {"mode before anything", no_endpoints, wrong_mode,
       "Unsupported Dodoz Izezivi mode 'Static'; only 'static' is implemented"},
      {"no endpoints", no_endpoints, TruthCapsuleRequest{}, "No FastAPI endpoint artifacts found in Vurav index"},
      {"nothing named", shop(), TruthCapsuleRequest{},
       "Dodoz Izezivi request must provide either handler_qualified_name or (method, path)"},
      {"method without path", shop(), method_only,
       "Dodoz Izezivi request must provide either handler_qualified_name or (method, path)"},
      {"handler not an endpoint", shop(), by_handler("app.api.helpers.not_an_endpoint"),
       "Handler qualified name 'app.api.helpers.not_an_endpoint' did not resolve to a FastAPI endpoint"},
      {"no route matches", shop(), by_route("Get", "/nothing/"),
       "No FastAPI endpoint matched method='Get' and path='/nothing/'"},
      {"a route with too few segments", {endpoint("a.b.c", "get", "/a/{id}")}, by_route("GET", "/a/b/c"),
       "No FastAPI endpoint matched method='GET' and path='/a/b/c'"},
      {"as many segments, another literal", {endpoint("a.b.c", "get", "/users/{id}")}, by_route("GET", "/orders/9"),
       "No FastAPI endpoint matched method='GET' and path='/orders/9'"},
      {"an int parameter does not take letters", {endpoint("a.b.c", "get", "/items/{id:int}")},
       by_route("GET", "/items/abc"), "No FastAPI endpoint matched method='GET' and path='/items/abc'"},
      {"ambiguous in strict mode", twins, by_route("get", "/x", true),
       "Ambiguous route for method='get', path='/x'. Multiple endpoints share the best score; use "
       "handler_qualified_name."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.artifacts, c.request), c.reason) << c.name;
}

TEST(ResolveCapsuleEndpointTest, PicksTheEndpoint) {
  // On their own, this method and path would select read_item; setting them checks that the
  // handler name is used first.
  TruthCapsuleRequest named = by_handler("app.api.items.create_item");
  named.method = "get";
  named.path = "/items/1";
  // All three score 160 on /x. The tie goes to the smallest file path, a/api.py, and within it to
  // the lowest line, 3, although b.api.x comes first in the list.
  std::vector<Artifact> twins{endpoint("b.api.x", "get", "/x", 9), endpoint("a.api.y", "get", "/x", 7),
                              endpoint("a.api.x", "get", "/x", 3)};
  // /files/{p:path} against /files/a/b/c scores only 10: the counts differ, one literal is equal
  // and the converter counts 0. It is still chosen.
  std::vector<Artifact> threshold{endpoint("a.b.c", "get", "/files/{p:path}")};
  // On /items/42, by_id scores 50 + 10 + 0 = 60 against by_slug's 55. On /items/abc, by_id cannot
  // serve the path, so by_slug wins.
  std::vector<Artifact> items{endpoint("a.items.by_id", "get", "/items/{item_id:int}", 1),
                              endpoint("a.items.by_slug", "get", "/items/{slug}", 9)};
  // The catch-all scores 0 on /assets/app.js because the counts, 1 and 2, differ. On /api/health
  // the literal route reaches 100 + 50 + 20 = 170.
  std::vector<Artifact> spa{endpoint("a.spa.fallback", "get", "/{full_path:path}", 1),
                            endpoint("a.api.health", "get", "/api/health", 9)};
  // On /v/a/b/c only the second route matches, scoring 10 - 5 + 0 = 5. On eleven segments only the
  // first matches, scoring 50 - 11 times 5 = -5, so a negative best score still resolves.
  std::vector<Artifact> low{endpoint("a.b.c", "get", "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/{k}", 1),
                            endpoint("a.b.v", "get", "/v/{x}/{p:path}", 2)};

  struct Case {
    const char* name;
    std::vector<Artifact> artifacts;
    TruthCapsuleRequest request;
    std::string chosen;
    std::string_view resolved_by;
  };
  const Case cases[] = {
      {"a handler name wins over method and path", shop(), named, "app.api.items.create_item", kResolvedByHandler},
      {"an endpoint without route can be named", shop(), by_handler("app.api.items.unrouted"),
       "app.api.items.unrouted", kResolvedByHandler},
      {"literal beats parameter", shop(), by_route("POST", "/items"), "app.api.items.create_item",
       kResolvedByMethodPath},
      {"ties go to the smaller file, then line", twins, by_route("get", "/x"), "a.api.x", kResolvedByMethodPath},
      {"ties by file path before index order", shop(), by_route("get", "/items/1"), "app.api.items.read_item",
       kResolvedByMethodPath},
      {"a best score of 10 passes", threshold, by_route("get", "/files/a/b/c"), "a.b.c", kResolvedByMethodPath},
      // Whatever the best candidate scores, it is the answer.
      {"a catch-all scoring 0", spa, by_route("get", "/assets/app.js"), "a.spa.fallback", kResolvedByMethodPath},
      {"a literal route over the catch-all", spa, by_route("get", "/api/health"), "a.api.health",
       kResolvedByMethodPath},
      {"a best score of 5", low, by_route("get", "/v/a/b/c"), "a.b.v", kResolvedByMethodPath},
      {"eleven plain parameters score -5", low, by_route("get", "/1/2/3/4/5/6/7/8/9/10/11"), "a.b.c",
       kResolvedByMethodPath},
      // The int route would score higher, but only the plain one serves letters.
      {"a converter refuses what it cannot take", items, by_route("get", "/items/abc"), "a.items.by_slug",
       kResolvedByMethodPath},
      {"the better score among routes that serve", items, by_route("get", "/items/42"), "a.items.by_id",
       kResolvedByMethodPath},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_capsule_endpoint(c.artifacts, c.request);
    // ASSERT rather than EXPECT, because the lines after it read the resolved endpoint.
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().to_string();
    EXPECT_EQ(resolved->endpoint->qualified_name, c.chosen) << c.name;
    EXPECT_EQ(resolved->resolved_by, c.resolved_by) << c.name;
  }
}

}  // namespace
}  // namespace tovik::atlas::fastapi
