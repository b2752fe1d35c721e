// Parameter records and their dependency-injection facts, and yield detection, read from whole
// parses so module facts (aliases, OAuth2 schemes) take part as they do in a scan.
#include "atlas/parser/parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atlas/parser/parser_fixture.h"

namespace tovik::atlas::parser {
namespace {

// The parameters of the last definition of `source`.
std::vector<Parameter> parameters_of(const std::string& source) {
  // Taking the last definition picks the function written at the end of each source; an empty
  // parse gives no parameters, so the callers' size checks report.
  const ParseResult result = testing::parse_source(source);
  if (result.definitions.empty()) return {};
  return result.definitions.back().parameters;
}

// Parameters come in source order across all kinds, each flag is set only for its own kind, and a
// default is stored as the dump text of its expression.
TEST(Parameters, OrderKindsAndDefaults) {
  const auto params = parameters_of("def f(a, /, b=1, *args, c, d=2, **kw): pass\n");
  struct Expected {
    std::string name;
    std::optional<std::string> default_value;
    bool vararg, kwonly, kwarg;
  };
  const std::vector<Expected> expected = {
      {"a", std::nullopt, false, false, false},
      {"b", "Constant(value=1)", false, false, false},
      {"args", std::nullopt, true, false, false},
      {"c", std::nullopt, false, true, false},
      {"d", "Constant(value=2)", false, true, false},
      {"kw", std::nullopt, false, false, true},
  };
  ASSERT_EQ(params.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(params[i].name, expected[i].name);
    EXPECT_EQ(params[i].default_value, expected[i].default_value);
    EXPECT_EQ(params[i].is_vararg, expected[i].vararg);
    EXPECT_EQ(params[i].is_kwonly, expected[i].kwonly);
    EXPECT_EQ(params[i].is_kwarg, expected[i].kwarg);
  }
  // Defaults belong to the last positional parameters, across the positional-only marker.
  const auto split = parameters_of("def g(a, b=1, /, c=2): pass\n");
  // The tree holds defaults 1 and 2 for the three positional parameters a, b and c; aligned to the
  // last two, they land on b and c and leave a without one.
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0].default_value, std::nullopt);
  EXPECT_EQ(split[1].default_value, "Constant(value=1)");
  EXPECT_EQ(split[2].default_value, "Constant(value=2)");
}

// The annotation is kept as dump text and its names in depth-first order with attribute names
// before owners, Item then models; an unannotated parameter has neither.
TEST(Parameters, AnnotationTextAndNames) {
  const auto params = parameters_of("def f(items: Optional[List[models.Item]], plain): pass\n");
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].annotation_names, (std::vector<std::string>{"Optional", "List", "Item", "models"}));
  ASSERT_TRUE(params[0].annotation.has_value());
  EXPECT_TRUE(params[0].annotation->starts_with("Subscript(value=Name(id='Optional', ctx=Load())"))
      << *params[0].annotation;
  EXPECT_EQ(params[1].annotation, std::nullopt);
  EXPECT_TRUE(params[1].annotation_names.empty());
}

// The preamble supplies an OAuth2 scheme assignment and two Annotated aliases, which the parse
// resolves for the handler's parameters.
TEST(Parameters, DependencyFacts) {
  const std::string module =
      "from typing import Annotated\n"
      "oauth2_scheme = OAuth2PasswordBearer(tokenUrl='token')\n"
      "CurrentUser = Annotated[User, Depends(get_current_user)]\n"
      "Admin = Annotated[User, Security(get_admin)]\n";
  struct Case {
    std::string parameter;
    std::optional<std::string> dependency;
    bool is_dependency, is_security, is_background_tasks;
  };
  // Annotated metadata wins over a Depends default, Depends on a module OAuth2 scheme counts as
  // security, and aliases resolve to their dependency. BackgroundTasks is recognised as a bare
  // annotation or bare call default but not as fastapi.BackgroundTasks, a dotted call ending in
  // Depends counts, and an argument-free Depends is a dependency without text.
  const Case cases[] = {
      {"db: Session = Depends(get_db)", "get_db", true, false, false},
      {"user = Security(get_user, scopes=['me'])", "get_user", true, true, false},
      {"x = Depends()", std::nullopt, true, false, false},
      {"db: Annotated[Session, Depends(get_db)]", "get_db", true, false, false},
      {"db: Annotated[Session, Depends(get_db)] = Depends(other)", "get_db", true, false, false},
      {"token: str = Depends(oauth2_scheme)", "oauth2_scheme", true, true, false},
      {"user: CurrentUser", "get_current_user", true, false, false},
      {"admin: Admin", "get_admin", true, true, false},
      {"tasks: BackgroundTasks", std::nullopt, false, false, true},
      {"tasks: fastapi.BackgroundTasks", std::nullopt, false, false, false},
      {"tasks=BackgroundTasks()", std::nullopt, false, false, true},
      {"s = fastapi.params.Depends(make)", "make", true, false, false},
      {"s = NotDepends(make)", std::nullopt, false, false, false},
      {"svc = Depends(services.build)",
       "Attribute(value=Name(id='services', ctx=Load()), attr='build', ctx=Load())", true, false, false},
  };
  for (const Case& c : cases) {
    const auto params = parameters_of(module + "def handler(" + c.parameter + "): pass\n");
    ASSERT_EQ(params.size(), 1u) << c.parameter;
    const Parameter& p = params[0];
    EXPECT_EQ(p.dependency, c.dependency) << c.parameter;
    EXPECT_EQ(p.is_dependency, c.is_dependency) << c.parameter;
    EXPECT_EQ(p.is_security, c.is_security) << c.parameter;
    EXPECT_EQ(p.is_background_tasks, c.is_background_tasks) << c.parameter;
  }
}

// is_body is set by a Body call as default or as Annotated metadata, bare or qualified, and not by
// Query or a plain annotation. body_embed holds only a literal boolean: embed=1 leaves it absent,
// and the case mixing embed=1, ** unpacking and embed=False gives false.
TEST(Parameters, RequestBodyMarkers) {
  struct Case {
    std::string parameter;
    bool is_body;
    std::optional<bool> embed;
  };
  const Case cases[] = {
      {"item: Item = Body(..., embed=True)", true, true},
      {"item: Item = Body(...)", true, std::nullopt},
      {"item: Item = Body(..., embed=1)", true, std::nullopt},
      {"item: Item = fastapi.Body(embed=1, **more, embed=False)", true, false},
      {"item: Annotated[Item, Body(embed=False)]", true, false},
      {"item: typing.Annotated[Item, Meta(), Body()]", true, std::nullopt},
      {"item: Item", false, std::nullopt},
      {"item: Item = Query(...)", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto params = parameters_of("def handler(" + c.parameter + "): pass\n");
    ASSERT_EQ(params.size(), 1u) << c.parameter;
    EXPECT_EQ(params[0].is_body, c.is_body) << c.parameter;
    EXPECT_EQ(params[0].body_embed, c.embed) << c.parameter;
  }
}

// A yield counts as a statement, an assignment or return value, a while test, or yield from,
// inside try bodies and with, for and if blocks. It does not count inside a nested def or class,
// an except handler, a match case, or within a larger expression such as a call argument or a sum.
TEST(Parameters, YieldAnywhereOutsideNestedScopesAndHandlers) {
  struct Case {
    std::string body;
    bool yields;
  };
  const Case cases[] = {
      {"try:\n        yield db\n    finally:\n        db.close()", true},
      {"def inner():\n        yield 1", false},
      {"class Inner:\n        x = (yield)", false},
      {"try:\n        pass\n    except Exception:\n        yield 1", false},
      {"with open(p) as f:\n        yield from f", true},
      {"for x in xs:\n        if x:\n            yield x", true},
      {"while (yield):\n        pass", true},
      {"x = yield 1", true},
      {"return (yield)", true},
      {"print((yield))", false},
      {"x = 1 + (yield)", false},
      {"match v:\n        case 1:\n            yield v", false},
      {"return 1", false},
  };
  for (const Case& c : cases) {
    // The stub indents the body by four spaces, so case lines after the first carry their own
    // deeper indentation.
    const ParseResult result = testing::parse_source("def f():\n    " + c.body + "\n");
    ASSERT_EQ(result.definitions.size(), 1u) << c.body;
    EXPECT_EQ(result.definitions[0].contains_yield, c.yields) << c.body;
    // has_yield() must agree with the stored field in every case.
    EXPECT_EQ(result.definitions[0].has_yield(), c.yields) << c.body;
  }
}

}  // namespace
}  // namespace tovik::atlas::parser
