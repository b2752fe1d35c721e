// Decorator tags, route paths and FastAPI roles of functions, and validator counts of classes,
// read through whole parses so the decorators are real ast nodes.
#include "atlas/parser/decorators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atlas/parser/parser_fixture.h"

namespace tovik::atlas::parser {
namespace {

using Roles = std::vector<FastapiRole>;

// Each case puts its decorator lines directly above a stub function, parses the whole source and
// compares tags, route path and roles. Tags follow decorator order: a route decorator adds its
// method tag, fastapi_route, and router_<receiver> when the receiver is a plain name. So
// "@app.get('/a')" yields http_get, fastapi_route, router_app, while "@self.router.get" gets no
// router tag.
TEST(DecoratorTags, TagsRoutePathAndRolesOfAFunction) {
  struct Case {
    std::string decorators;
    std::vector<std::string> tags;
    std::optional<std::string> route_path;
    Roles roles;
  };
  // The method name is lower-cased ("@app.POST" gives http_post), but include_router is matched as
  // written, so "@app.Include_Router" gives nothing. Roles come out once each in a fixed order:
  // get plus head gives one Route, and middleware above get still lists Route first.
  // abc.abstractmethod, Property and functools.cache add no tags, though Contract is tagged
  // contract. A call such as dataclass(frozen=True) tags like the bare name, and on_event with a
  // non-literal argument keeps only router_app.
  const Case cases[] = {
      {"@app.get('/a')\n@app.head('/a')",
       {"http_get", "fastapi_route", "router_app", "http_head", "fastapi_route", "router_app"},
       "/a",
       {FastapiRole::Route}},
      {"@router.get('/items')\n@deprecated('old')",
       {"http_get", "fastapi_route", "router_router", "deprecated"},
       "old",
       {FastapiRole::Route}},
      {"@app.get", {"http_get", "fastapi_route", "router_app"}, std::nullopt, {FastapiRole::Route}},
      {"@app.POST('/p')", {"http_post", "fastapi_route", "router_app"}, "/p", {FastapiRole::Route}},
      {"@self.router.get('/x')", {"http_get", "fastapi_route"}, "/x", {FastapiRole::Route}},
      {"@router.api_route('/x')\n@app.websocket('/ws')", {}, "/ws", {}},
      {"@app.include_router", {"router_mount"}, std::nullopt, {}},
      {"@app.include_router(sub)", {"router_mount"}, std::nullopt, {}},
      {"@app.Include_Router", {}, std::nullopt, {}},
      {"@app.middleware('http')", {"fastapi_middleware", "router_app"}, "http", {FastapiRole::Middleware}},
      {"@app.on_event('startup')", {"fastapi_lifespan_startup", "router_app"}, "startup",
       {FastapiRole::LifespanStartup}},
      {"@app.on_event('shutdown')", {"fastapi_lifespan_shutdown", "router_app"}, "shutdown",
       {FastapiRole::LifespanShutdown}},
      {"@app.on_event(EVENT)", {"router_app"}, std::nullopt, {}},
      {"@app.middleware('http')\n@app.get('/m')",
       {"fastapi_middleware", "router_app", "http_get", "fastapi_route", "router_app"},
       "/m",
       {FastapiRole::Route, FastapiRole::Middleware}},
      {"@property\n@staticmethod\n@classmethod\n@abstractmethod\n@override\n@Contract\n@dataclass\n@deprecated",
       {"property", "staticmethod", "classmethod", "abstractmethod", "override", "contract", "dataclass", "deprecated"},
       std::nullopt,
       {}},
      {"@abc.abstractmethod\n@Property\n@functools.cache", {}, std::nullopt, {}},
      {"@dataclass(frozen=True)", {"dataclass"}, std::nullopt, {}},
      {"@handlers[0]\n@(lambda f: f)", {}, std::nullopt, {}},
      {"@route(f'/{x}')", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const ParseResult result = testing::parse_source(c.decorators + "\ndef handler():\n    pass\n");
    // ASSERT ends the whole test on a wrong count, because indexing definitions[0] below needs
    // exactly one entry; each decorator string labels its failures.
    ASSERT_EQ(result.definitions.size(), 1u) << c.decorators;
    const Definition& def = result.definitions[0];
    EXPECT_EQ(def.tags, c.tags) << c.decorators;
    EXPECT_EQ(def.route_path, c.route_path) << c.decorators;
    EXPECT_EQ(def.fastapi_roles, c.roles) << c.decorators;
  }
}

// A decorated class gets the same tags and roles as a function would, in decorator order, but
// route_path stays absent even with a literal path argument.
TEST(DecoratorTags, ClassesKeepTagsButNoRoutePath) {
  const ParseResult result = testing::parse_source("@app.get('/c')\n@dataclass\nclass C:\n    pass\n");
  ASSERT_EQ(result.definitions.size(), 1u);
  EXPECT_EQ(result.definitions[0].tags, (std::vector<std::string>{"http_get", "fastapi_route", "router_app", "dataclass"}));
  EXPECT_EQ(result.definitions[0].route_path, std::nullopt);
  EXPECT_EQ(result.definitions[0].fastapi_roles, Roles{FastapiRole::Route});
}

// Repeated fastapi_route tags collapse to one Route, and the result order is Route, Middleware,
// LifespanStartup, LifespanShutdown whatever order the tags arrive in.
TEST(FastapiRolesFromTags, FixedOrderEachOnce) {
  const std::vector<std::string> tags = {"fastapi_lifespan_shutdown", "fastapi_middleware", "fastapi_route",
                                         "fastapi_lifespan_startup", "fastapi_route"};
  EXPECT_EQ(fastapi_roles_from_tags(tags), (Roles{FastapiRole::Route, FastapiRole::Middleware,
                                                 FastapiRole::LifespanStartup, FastapiRole::LifespanShutdown}));
  // Tags that name no FastAPI role, such as router and http tags, give an empty list.
  EXPECT_TRUE(fastapi_roles_from_tags(std::vector<std::string>{"router_app", "http_get"}).empty());
}

// Only methods in the class body itself count, once each however many validator decorators they
// carry; another decorator such as classmethod above them does not stop the count.
TEST(ValidatorCount, CountsValidatorMethodsDirectlyInTheBody) {
  const ParseResult result = testing::parse_source(
      "class Model(BaseModel):\n"
      "    @field_validator('a')\n"
      "    def one(cls, v): return v\n"
      "    @model_validator(mode='after')\n"
      "    def two(self): return self\n"
      "    @classmethod\n"
      "    @validator('b')\n"
      "    @pydantic.field_validator('b')\n"
      "    def three(cls, v): return v\n"
      "    @root_validator\n"
      "    def not_counted(cls, values): return values\n"
      "    class Nested:\n"
      "        @validator('c')\n"
      "        def hidden(cls, v): return v\n");
  const Definition* model = testing::find_definition(result, "Model");
  const Definition* nested = testing::find_definition(result, "Nested");
  ASSERT_TRUE(model && nested);
  // 3 comes from one, two and three: three counts once despite two validator decorators,
  // root_validator is not counted, and hidden belongs to Nested, which gets 1.
  EXPECT_EQ(model->validator_count, 3u);
  EXPECT_EQ(nested->validator_count, 1u);
}

}  // namespace
}  // namespace tovik::atlas::parser
