// Definitions of a module: which statements give one, the order of classes and their members,
// the enclosing-class path, lines, signatures, docstrings, base names, counts, response models.
#include "atlas/parser/definitions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atlas/parser/parser_fixture.h"

namespace tovik::atlas::parser {
namespace {

using testing::find_definition;
using testing::parse_source;

// Names in result order, used both for comparison and as readable output when a count check fails.
std::vector<std::string> names_of(const ParseResult& result) {
  std::vector<std::string> names;
  for (const Definition& def : result.definitions) names.push_back(def.name);
  return names;
}

// Only a single plain-name target at module level becomes a constant, and only when its name is
// upper-case: MAX_RETRIES, _ and the non-ASCII ÉTÉ qualify, while Max and API_V2 do not. A chained
// assignment keeps its first target; tuple, annotated and attribute targets give none, and
// assignments in a class body or an if block are skipped.
TEST(Definitions, ModuleConstants) {
  struct Case {
    std::string source;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"A = B = 1", {"A"}},
      {"A, B = 1, 2", {}},
      {"X: int = 1", {}},
      {"MAX_RETRIES = 3", {"MAX_RETRIES"}},
      {"API_V2 = 1", {}},
      {"Max = 1", {}},
      {"_ = 1", {"_"}},
      {"ÉTÉ = 1", {"ÉTÉ"}},
      {"obj.ATTR = 1", {}},
      {"class C:\n    LIMIT = 1", {"C"}},
      {"if True:\n    LIMIT = 1", {}},
  };
  for (const Case& c : cases) {
    const ParseResult result = parse_source(c.source + "\n");
    EXPECT_EQ(names_of(result), c.names) << c.source;
  }
  const ParseResult spread = parse_source("\n\nLIMIT = (\n    1\n)\n");
  ASSERT_EQ(spread.definitions.size(), 1u);
  const Definition& constant = spread.definitions[0];
  EXPECT_EQ(constant.kind, DefinitionKind::Constant);
  EXPECT_EQ(constant.line_start, 3u);
  EXPECT_EQ(constant.line_end, 3u);
  EXPECT_EQ(constant.signature, std::nullopt);
  EXPECT_EQ(constant.docstring, std::nullopt);
  EXPECT_EQ(constant.field_count, std::nullopt);
}

// Each class is listed before its members, members follow source order, and class_path is the
// dot-joined chain of enclosing classes. Functions and classes inside a function body, or under an
// if, are not definitions.
TEST(Definitions, ClassesComeBeforeTheirMembersWithTheirClassPath) {
  const ParseResult result = parse_source(
      "class A:\n"
      "    def a(self): pass\n"
      "    class B:\n"
      "        async def b(self): pass\n"
      "    def c(self):\n"
      "        def hidden(): pass\n"
      "        class Hidden: pass\n"
      "def outer():\n"
      "    def inner(): pass\n"
      "if True:\n"
      "    def conditional(): pass\n");
  struct Expected {
    std::string name;
    DefinitionKind kind;
    std::string class_path;
    bool is_async;
  };
  const std::vector<Expected> expected = {
      {"A", DefinitionKind::Class, "", false},   {"a", DefinitionKind::Method, "A", false},
      {"B", DefinitionKind::Class, "A", false},  {"b", DefinitionKind::Method, "A.B", true},
      {"c", DefinitionKind::Method, "A", false}, {"outer", DefinitionKind::Function, "", false},
  };
  ASSERT_EQ(result.definitions.size(), expected.size()) << ::testing::PrintToString(names_of(result));
  for (size_t i = 0; i < expected.size(); ++i) {
    const Definition& def = result.definitions[i];
    EXPECT_EQ(def.name, expected[i].name);
    EXPECT_EQ(def.kind, expected[i].kind) << def.name;
    EXPECT_EQ(def.class_path, expected[i].class_path) << def.name;
    EXPECT_EQ(def.is_async, expected[i].is_async) << def.name;
  }
  // The call walk names the same methods with the same path.
  const ParseResult calls = parse_source("class A:\n    class B:\n        def b(self):\n            go()\n");
  ASSERT_EQ(calls.calls.size(), 1u);
  const Definition* b = find_definition(calls, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(calls.calls[0].caller, b->class_path + "." + b->name);
}

// The source opens with a blank line and a decorator, so line_start 3 is the def line rather than
// the decorator's, and line_end 6 is the last body line after the multi-line parameter list.
TEST(Definitions, LinesSpanTheWholeDefinition) {
  const ParseResult result = parse_source("\n@decorated\ndef f(\n    a,\n):\n    return a\n");
  const Definition& f = result.definitions.at(0);
  EXPECT_EQ(f.line_start, 3u);
  EXPECT_EQ(f.line_end, 6u);
}

// Positional-only, star, keyword-only and double-star parameters are left out, as are defaults and
// annotations: "def f(a, /, b=1, *c, d, **e)" becomes "f(b)", and only keyword-only parameters
// leave empty parentheses.
TEST(Definitions, SignatureNamesOnlyPlainPositionalParameters) {
  struct Case {
    std::string def;
    std::string signature;
  };
  const Case cases[] = {
      {"def f(a, /, b=1, *c, d, **e): pass", "f(b)"},
      {"async def get(self, item_id: int, q=None, *args, key, **kw): pass", "get(self, item_id, q)"},
      {"def g(): pass", "g()"},
      {"def h(*, only): pass", "h()"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_source(c.def + "\n").definitions.at(0).signature, c.signature) << c.def;
  }
}

// A docstring is a leading plain string literal with only its ends stripped, Unicode spaces
// included; inner lines keep their indentation as written. A blank string gives an empty
// docstring, while bytes, numbers, f-strings and assignments give none.
TEST(Definitions, Docstrings) {
  struct Case {
    std::string body;
    std::optional<std::string> docstring;
  };
  const Case cases[] = {
      {"'  Hello  '", "Hello"},
      {"\"\"\"\n    Summary.\n\n    Details\n      indented.\n    \"\"\"", "Summary.\n\n    Details\n      indented."},
      {"'\\u3000\\xa0wide\\u2003'", "wide"},
      {"'   '", ""},
      {"b'bytes'", std::nullopt},
      {"42", std::nullopt},
      {"f'{x}'", std::nullopt},
      {"x = 'not a docstring'", std::nullopt},
  };
  for (const Case& c : cases) {
    // One body serves a function and a class, so definitions[0] is f, definitions[1] is C, and
    // both kinds are checked.
    const ParseResult result = parse_source("def f():\n    " + c.body + "\nclass C:\n    " + c.body + "\n");
    ASSERT_EQ(result.definitions.size(), 2u) << c.body;
    EXPECT_EQ(result.definitions[0].docstring, c.docstring) << c.body;
    EXPECT_EQ(result.definitions[1].docstring, c.docstring) << c.body;
  }
}

// Bases keep source order, an attribute base gives its last name, and subscripted or called bases
// are dropped. field_count counts annotated fields only: price with a default counts, plain = 1
// does not. A BaseModel base anywhere in the list brings the pydantic_model tag, a field summary
// and a pydantic field count; a plain class has field_count 0 but neither of the latter.
TEST(Definitions, ClassBasesCountsAndPydanticTag) {
  const ParseResult result = parse_source(
      "class Item(BaseModel):\n"
      "    name: str\n"
      "    price: float = 0\n"
      "    plain = 1\n"
      "class Other(pydantic.BaseModel, Generic[T], make(), Mixin): pass\n"
      "class Settings(Mixin, BaseSettings, BaseModel): pass\n"
      "class Plain(object): pass\n");
  const Definition* item = find_definition(result, "Item");
  const Definition* other = find_definition(result, "Other");
  const Definition* settings = find_definition(result, "Settings");
  const Definition* plain = find_definition(result, "Plain");
  ASSERT_TRUE(item && other && settings && plain);
  EXPECT_EQ(item->bases, std::vector<std::string>{"BaseModel"});
  EXPECT_EQ(item->field_count, 2u);
  EXPECT_EQ(item->validator_count, 0u);
  EXPECT_EQ(item->tags, std::vector<std::string>{"pydantic_model"});
  EXPECT_TRUE(item->pydantic_fields_summary.has_value());
  EXPECT_EQ(item->pydantic_field_count(), 2u);
  EXPECT_EQ(other->bases, (std::vector<std::string>{"BaseModel", "Mixin"}));
  EXPECT_EQ(other->tags, std::vector<std::string>{"pydantic_model"});
  EXPECT_EQ(settings->tags, std::vector<std::string>{"pydantic_model"});
  EXPECT_EQ(plain->tags, std::vector<std::string>{});
  EXPECT_EQ(plain->field_count, 0u);
  EXPECT_EQ(plain->pydantic_field_count(), std::nullopt);
  EXPECT_EQ(plain->pydantic_fields_summary, std::nullopt);
  EXPECT_EQ(plain->signature, std::nullopt);
}

// Response models are the texts of response_model keywords on route decorators, in decorator order
// with repeats kept once, and the method name may be upper-case. api_route, a None or call value,
// a ** unpacking and a bare get with no receiver give none.
TEST(Definitions, ResponseModelsOfRouteDecorators) {
  struct Case {
    std::string decorators;
    std::vector<std::string> models;
  };
  const Case cases[] = {
      {"@app.get('/a', response_model=List[Item])\n@app.head('/a', response_model=List[Item])", {"List[Item]"}},
      {"@router.POST('/a', response_model=Out)\n@router.put('/a', response_model=Other)", {"Out", "Other"}},
      {"@app.api_route('/a', response_model=Item)", {}},
      {"@app.get(response_model=None)", {}},
      {"@app.get('/a', response_model=make())", {}},
      {"@app.get('/a', **options)", {}},
      {"@get('/a', response_model=Item)", {}},
  };
  for (const Case& c : cases) {
    const ParseResult result = parse_source(c.decorators + "\ndef handler(): pass\n");
    EXPECT_EQ(result.definitions.at(0).response_models, c.models) << c.decorators;
  }
}

// The first tag starting with router_ wins and its remainder is the name, empty for router_ alone;
// router_mount yields mount, and router without the underscore gives none.
TEST(RouterNameFromTags, FirstRouterTagWins) {
  using Tags = std::vector<std::string>;
  EXPECT_EQ(router_name_from_tags(Tags{"http_get", "router_api_v1", "router_app"}), "api_v1");
  EXPECT_EQ(router_name_from_tags(Tags{"router_"}), "");
  EXPECT_EQ(router_name_from_tags(Tags{"router_mount"}), "mount");
  EXPECT_EQ(router_name_from_tags(Tags{"router", "fastapi_route"}), std::nullopt);
}

}  // namespace
}  // namespace tovik::atlas::parser
