// The module pass: router prefixes through APIRouter(prefix=...) and include_router mounts, in
// statement order, and the request models of route handlers.
#include "atlas/parser/module_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atlas/parser/parser_fixture.h"

namespace tovik::atlas::parser {
namespace {

// The router prefix of the route handler `handler` registered on `router` after `module`.
std::optional<std::string> prefix_of(const std::string& module, const std::string& router) {
  // The handler is appended after the module text, so the prefix the module pass settles for the
  // router lands on its definition.
  const ParseResult result =
      testing::parse_source(module + "\n@" + router + ".get('/x')\ndef handler(): pass\n");
  const Definition* handler = testing::find_definition(result, "handler");
  if (handler == nullptr) {
    // ADD_FAILURE records the failure without ending the test, and the empty result makes the
    // caller's comparison report too.
    ADD_FAILURE() << "no handler";
    return std::nullopt;
  }
  return handler->router_prefix;
}

// A router's prefix starts from the literal prefix of its APIRouter call, bare or qualified; a
// later APIRouter call with a literal prefix replaces it, and one without keeps it. f-string or
// variable prefixes and an assignment under if give no entry.
TEST(ModulePass, RouterPrefixes) {
  struct Case {
    std::string label;
    std::string module;
    std::string router;
    std::optional<std::string> prefix;
  };
  // A mount prepends its prefix and then the parent's prefix as known at that statement, so order
  // matters: with parent already on app, sub gets /api/p + /sub + /s = /api/p/sub/s, but mounted
  // later only /p/sub/s. Mounting twice prepends twice, /two/one/r, and app, with no entry, adds
  // nothing. A router with no entry takes the mount prefix alone, a router passed by keyword is
  // not followed, and a non-literal prefix keyword gives way to a later literal one.
  const Case cases[] = {
      {"own_prefix", "router = APIRouter(prefix='/items')", "router", "/items"},
      {"no_entry", "router = APIRouter()", "router", std::nullopt},
      {"attribute_constructor", "router = fastapi.APIRouter(prefix='/f')", "router", "/f"},
      {"mounted_on_app",
       "app = FastAPI()\nrouter = APIRouter(prefix='/items')\napp.include_router(router, prefix='/api')", "router",
       "/api/items"},
      {"nested_mounts",
       "parent = APIRouter(prefix='/p')\nsub = APIRouter(prefix='/s')\n"
       "parent.include_router(sub, prefix='/sub')\napp.include_router(parent, prefix='/api')",
       "sub", "/p/sub/s"},
      {"nested_mounts_parent",
       "parent = APIRouter(prefix='/p')\nsub = APIRouter(prefix='/s')\n"
       "parent.include_router(sub, prefix='/sub')\napp.include_router(parent, prefix='/api')",
       "parent", "/api/p"},
      {"nested_mounts_reversed",
       "parent = APIRouter(prefix='/p')\nsub = APIRouter(prefix='/s')\n"
       "app.include_router(parent, prefix='/api')\nparent.include_router(sub, prefix='/sub')",
       "sub", "/api/p/sub/s"},
      {"mounted_twice",
       "router = APIRouter(prefix='/r')\napp.include_router(router, prefix='/one')\n"
       "app.include_router(router, prefix='/two')",
       "router", "/two/one/r"},
      {"mount_without_prefix", "router = APIRouter(prefix='/r')\napp.include_router(router)", "router", "/r"},
      {"mount_of_router_without_entry", "router = APIRouter()\napp.include_router(router, prefix='/m')", "router",
       "/m"},
      {"router_by_keyword", "router = APIRouter(prefix='/r')\napp.include_router(router=router, prefix='/u')",
       "router", "/r"},
      {"later_router_without_prefix", "router = APIRouter(prefix='/a')\nrouter = APIRouter()", "router", "/a"},
      {"later_router_with_prefix", "router = APIRouter(prefix='/a')\nrouter = APIRouter(prefix='/b')", "router",
       "/b"},
      {"fstring_prefix", "router = APIRouter(prefix=f'/{v}')", "router", std::nullopt},
      {"variable_prefix", "router = APIRouter(prefix=BASE)", "router", std::nullopt},
      {"guarded", "if TYPE_CHECKING:\n    router = APIRouter(prefix='/t')", "router", std::nullopt},
      {"mount_prefix_after_bad_keyword",
       "router = APIRouter(prefix='/r')\napp.include_router(router, prefix=BASE, prefix='/ok')", "router", "/ok/r"},
  };
  for (const Case& c : cases) EXPECT_EQ(prefix_of(c.module, c.router), c.prefix) << c.label;
}

// Request models are plain-parameter annotations naming a BaseModel class defined in this module,
// nested ones included, each listed once in parameter order: Item then Inner. Outer is not a
// model, Foreign is not defined here, Depends parameters and BackgroundTasks are skipped, and a
// function without a route decorator gets none.
TEST(ModulePass, RequestModelsAreThisModulesPydanticModelsOfPlainParameters) {
  const ParseResult result = testing::parse_source(
      "class Item(BaseModel):\n"
      "    name: str\n"
      "class Outer:\n"
      "    class Inner(BaseModel):\n"
      "        x: int\n"
      "@app.post('/a')\n"
      "def create(a: Item, b: Item, c: List[Outer], d: Optional[Inner], e: Foreign,\n"
      "           dep: Item = Depends(load), tasks: BackgroundTasks = None): pass\n"
      "@app.post('/b')\n"
      "def only_dependency(dep: Item = Depends(load)): pass\n"
      "def not_a_route(a: Item): pass\n");
  const Definition* create = testing::find_definition(result, "create");
  const Definition* only_dependency = testing::find_definition(result, "only_dependency");
  const Definition* not_a_route = testing::find_definition(result, "not_a_route");
  ASSERT_TRUE(create && only_dependency && not_a_route);
  EXPECT_EQ(create->request_models, (std::vector<std::string>{"Item", "Inner"}));
  EXPECT_TRUE(only_dependency->request_models.empty());
  EXPECT_TRUE(not_a_route->request_models.empty());
}

// A module holding only a comment parses to no definitions.
TEST(ModulePass, EmptyModule) {
  EXPECT_TRUE(testing::parse_source("# nothing but a comment\n").definitions.empty());
}

}  // namespace
}  // namespace tovik::atlas::parser
