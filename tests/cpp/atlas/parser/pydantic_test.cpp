// Pydantic summaries as stored texts: exact compact JSON, sorting, escaping, and when a summary is
// left out.
#include "atlas/parser/pydantic.h"

#include <gtest/gtest.h>

#include <string>

#include "atlas/parser/parser_fixture.h"

namespace tovik::atlas::parser {
namespace {

// Returns class M or, after recording a failure, a static empty Definition. This lets the callers
// compare fields without checking for null.
const Definition& model_of(const ParseResult& result) {
  const Definition* model = testing::find_definition(result, "M");
  if (model == nullptr) {
    static const Definition kNone;
    ADD_FAILURE() << "no class M";
    return kNone;
  }
  return *model;
}

TEST(PydanticSummaries, FieldsSortedByNameWithTheirTypeAndDefault) {
  struct Case {
    std::string body;
    std::optional<std::string> json;
  };
  // Fields are sorted by name, so b follows a. An annotation that is a call has a null type_expr,
  // and a subscript target with no annotated field leaves no summary at all. Duplicate names are
  // kept in source order. "é" sorts after "z" because its UTF-8 bytes compare greater.
  const Case cases[] = {
      {"b: int = 1\n    a: Optional[str]",
       R"([{"name":"a","type_expr":"Optional[str]","has_default":false},{"name":"b","type_expr":"int","has_default":true}])"},
      {"x: X | None = None", R"([{"name":"x","type_expr":"X | ","has_default":true}])"},
      {"x: make()", R"([{"name":"x","type_expr":null,"has_default":false}])"},
      {"self.x: int\n    x = 1", R"([{"name":"x","type_expr":"int","has_default":false}])"},
      {"d[0]: int\n    y = 2", std::nullopt},
      {"dup: int\n    dup: str", R"([{"name":"dup","type_expr":"int","has_default":false},{"name":"dup","type_expr":"str","has_default":false}])"},
      {"é: int\n    z: int", R"([{"name":"z","type_expr":"int","has_default":false},{"name":"é","type_expr":"int","has_default":false}])"},
  };
  for (const Case& c : cases) {
    const ParseResult result = testing::parse_source("class M(BaseModel):\n    " + c.body + "\n");
    EXPECT_EQ(model_of(result).pydantic_fields_summary, c.json) << c.body;
  }
}

TEST(PydanticSummaries, Validators) {
  struct Case {
    std::string methods;
    std::optional<std::string> json;
  };
  // The names in fields are sorted, and a missing mode is null. A dotted decorator is recognised
  // by its last name. Root validators and subscripted decorators add nothing, so the summary is
  // left out. Arguments that are not string literals are dropped, and two validator decorators on
  // one method give two entries.
  const Case cases[] = {
      {"@field_validator('b', 'a', mode='before')\n    def check(cls, v): return v",
       R"([{"name":"check","kind":"field_validator","fields":["a","b"],"mode":"before"}])"},
      {"@validator\n    def check(cls, v): return v",
       R"([{"name":"check","kind":"validator","fields":[],"mode":null}])"},
      {"@pydantic.model_validator(mode='after')\n    def whole(self): return self",
       R"([{"name":"whole","kind":"model_validator","fields":[],"mode":"after"}])"},
      {"@root_validator\n    def old(cls, v): return v\n    @hooks[0]('x')\n    def odd(cls, v): return v", std::nullopt},
      {"@field_validator('a', mode='plain')\n    def same(cls, v): return v\n"
       "    @field_validator('b')\n    def same(cls, v): return v",
       R"([{"name":"same","kind":"field_validator","fields":["b"],"mode":null},{"name":"same","kind":"field_validator","fields":["a"],"mode":"plain"}])"},
      {"@validator('x', FIELD, 3)\n    @field_validator(mode=MODE, mode='wrap')\n    async def both(cls, v): return v",
       R"([{"name":"both","kind":"field_validator","fields":[],"mode":"wrap"},{"name":"both","kind":"validator","fields":["x"],"mode":null}])"},
  };
  for (const Case& c : cases) {
    const ParseResult result = testing::parse_source("class M(BaseModel):\n    " + c.methods + "\n");
    EXPECT_EQ(model_of(result).pydantic_validators_summary, c.json) << c.methods;
  }
}

TEST(PydanticSummaries, OnlyForClassesTaggedAsModels) {
  const ParseResult plain = testing::parse_source(
      "class M(Base):\n    a: int\n    @validator('a')\n    def v(cls, x): return x\n");
  // A class whose bases do not include BaseModel gets no summaries, even when it has
  // validator-looking methods.
  EXPECT_EQ(model_of(plain).pydantic_fields_summary, std::nullopt);
  EXPECT_EQ(model_of(plain).pydantic_validators_summary, std::nullopt);
  const ParseResult empty = testing::parse_source("class M(BaseModel):\n    pass\n");
  // A model with no fields and no validators gets no summary rather than an empty list.
  EXPECT_EQ(model_of(empty).pydantic_fields_summary, std::nullopt);
  EXPECT_EQ(model_of(empty).pydantic_validators_summary, std::nullopt);
}

TEST(AppendJsonString, EscapesQuotesBackslashesAndControls) {
  std::string out;
  append_json_string(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f é", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\"");
}

}  // namespace
}  // namespace tovik::atlas::parser
