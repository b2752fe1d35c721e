// Reading stored rows back into records: enumeration texts, list columns and the storage-class
// rules that make a row unreadable.
#include <gtest/gtest.h>

#include "atlas/storage/rows.h"
#include "storage_fixture.h"

namespace tovik::atlas::storage {
namespace {

using testing::exec_sql;

// Each kind's own text must map back to that kind. The table shows that matching ignores letter
// case ("Endpoint", "typealias"). Any text that matches no kind falls back to Function, including
// the empty text and " class", whose leading space is not trimmed.
TEST(StoredEnumTest, KindTextsRoundTripAndUnknownTextsFallBack) {
  for (ArtifactKind kind : kAllArtifactKinds) {
    EXPECT_EQ(artifact_kind_from_stored(artifact_kind_text(kind)), kind) << artifact_kind_text(kind);
  }
  struct Case {
    std::string_view stored;
    ArtifactKind expected;
  };
  const Case cases[] = {
      {"Endpoint", ArtifactKind::Endpoint},          {"ASYNC_FUNCTION", ArtifactKind::AsyncFunction},
      {"TypeAlias", ArtifactKind::TypeAlias},        {"typealias", ArtifactKind::TypeAlias},
      {"lambda", ArtifactKind::Function},            {"", ArtifactKind::Function},
      {" class", ArtifactKind::Function},
  };
  for (const Case& c : cases) EXPECT_EQ(artifact_kind_from_stored(c.stored), c.expected) << c.stored;
}

// Both "STAR" and "wildcard" give Wildcard, so one type accepts more than one text. An unmatched
// import text such as "symbol" falls back to Module, and unmatched call texts fall back to Direct.
TEST(StoredEnumTest, ImportAndCallTypesLowerCaseBeforeMatching) {
  EXPECT_EQ(import_type_from_stored("STAR"), ImportType::Wildcard);
  EXPECT_EQ(import_type_from_stored("wildcard"), ImportType::Wildcard);
  EXPECT_EQ(import_type_from_stored("From"), ImportType::From);
  EXPECT_EQ(import_type_from_stored("RELATIVE"), ImportType::Relative);
  EXPECT_EQ(import_type_from_stored("symbol"), ImportType::Module);
  EXPECT_EQ(call_type_from_stored("Async"), CallType::Async);
  EXPECT_EQ(call_type_from_stored("Callback"), CallType::Callback);
  // KELVIN SIGN lower-cases to "k" under full Unicode rules.
  EXPECT_EQ(call_type_from_stored("CALLBAC\xE2\x84\xAA"), CallType::Callback);
  // Empty text counts as unmatched, so it takes the fallback rather than failing.
  EXPECT_EQ(call_type_from_stored(""), CallType::Direct);
  EXPECT_EQ(call_type_from_stored("virtual"), CallType::Direct);
}

TEST(StringListTest, WritesCompactJsonWithMinimalEscaping) {
  EXPECT_EQ(json_string_list({}), "[]");
  EXPECT_EQ(json_string_list({"fastapi_route", "http_get"}), R"(["fastapi_route","http_get"])");
  EXPECT_EQ(json_string_list({"a\"b\\c\n", "\xC3\xA9t\xC3\xA9"}), "[\"a\\\"b\\\\c\\n\",\"\xC3\xA9t\xC3\xA9\"]");
}

// Only a whole document that is an array of strings is read. A non-string element, null, a bare
// string, trailing text or non-JSON all give an empty list, so a caller cannot tell failure from
// "[]".
TEST(StringListTest, ReadsOnlyArraysOfStrings) {
  struct Case {
    std::string_view stored;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"(["a","b"])", {"a", "b"}},
      {R"(  [ "a" ]  )", {"a"}},
      {"[]", {}},
      {R"(["a", 1])", {}},
      {"null", {}},
      {R"("a")", {}},
      {R"(["a"] x)", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_string_list(c.stored), c.expected) << c.stored;
}

// The plain form the store writes is read without the JSON parser; texts just outside that form
// must still read as the parser reads them.
TEST(StringListTest, PlainFormReadsAsTheParserDoes) {
  struct Case {
    std::string_view stored;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"([""])", {""}},
      {"[\"caf\xC3\xA9\",\"x y\"]", {"caf\xC3\xA9", "x y"}},
      {R"(["a\"b","c"])", {"a\"b", "c"}},
      {R"(["a\u0041"])", {"aA"}},
      {R"(["a","b",])", {}},
      {R"(["a""b"])", {}},
      {R"(["a)", {}},
      {"[\"a\tb\"]", {}},
      {"[\"\xFF\"]", {}},
      {R"([,"a"])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_string_list(c.stored), c.expected) << c.stored;
}

// Rows are selected from a scratch table whose columns have no type, so every value keeps the
// storage class it was inserted with.
class RowReadTest : public ::testing::Test {
 protected:
  // An in-memory database, so each test starts with no tables and writes no file.
  RowReadTest() : connection_(testing::raw_connection(":memory:")) {}

  // Table t is dropped and rebuilt on every call so earlier overrides never carry over. The row is
  // then selected in kArtifactColumns order, so the order of t's own columns does not matter.
  std::expected<Artifact, std::string> read_artifact(const std::string& overrides) {
    exec_sql(connection_, "DROP TABLE IF EXISTS t");
    exec_sql(connection_,
             "CREATE TABLE t AS SELECT 'f' AS symbol_name, 'm.f' AS qualified_name, 'function' AS kind, "
             "'m.py' AS file_path, 'm' AS module_path, NULL AS signature, NULL AS docstring, NULL AS feature, "
             "'[]' AS tags, NULL AS hash, 1 AS line_start, 2 AS line_end, NULL AS http_method, NULL AS route_path, "
             "NULL AS router_prefix, '[]' AS direct_dependencies, '[]' AS dependency_chain, "
             "'[]' AS security_dependencies, '[]' AS request_models, '[]' AS response_models, "
             "NULL AS pydantic_fields_summary, NULL AS pydantic_validators_summary");
    // overrides is spliced into the SQL as it stands, as a list of assignments such as "signature
    // = 'f(x)', tags = '[\"t\"]'"; an empty text keeps the defaults.
    if (!overrides.empty()) exec_sql(connection_, "UPDATE t SET " + overrides);
    auto stmt = connection_.prepare(std::string("SELECT ") + std::string(kArtifactColumns) + " FROM t");
    EXPECT_TRUE(stmt.has_value());
    // The row must be stepped onto (step gives true) before artifact_from_row reads its columns.
    EXPECT_TRUE(stmt->step().value());
    return artifact_from_row(*stmt);
  }

  std::expected<ImportEdge, std::string> read_import(const std::string& type, const std::string& wildcard) {
    // type and wildcard are SQL literals, so quoting an argument ('1') stores text, while bare
    // digits store an integer.
    auto stmt = connection_.prepare("SELECT 'a.py', 'b.py', 'b', " + type + ", 3, NULL, " + wildcard);
    EXPECT_TRUE(stmt->step().value());
    return import_edge_from_row(*stmt);
  }

  Connection connection_;
};

TEST_F(RowReadTest, OptionalColumnsReadNullAsAbsent) {
  auto a = read_artifact("signature = 'f(x)', tags = '[\"t\"]'");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->signature, "f(x)");
  // docstring was left NULL, so it reads as nullopt rather than as an empty string.
  EXPECT_EQ(a->docstring, std::nullopt);
  EXPECT_EQ(a->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(a->line_start, 1);
}

// Each override gives one column a storage class the reader refuses. Examples are text '12' where
// an integer is needed (no coercion), a real, NULL in a required column (tags included), invalid
// UTF-8 cast to text, and a blob.
TEST_F(RowReadTest, WrongStorageClassFailsTheRow) {
  struct Case {
    std::string overrides;
    std::string_view column;
  };
  const Case cases[] = {
      {"signature = 5", "signature"},
      {"line_start = '12'", "line_start"},
      {"line_end = 2.5", "line_end"},
      {"symbol_name = NULL", "symbol_name"},
      {"tags = NULL", "tags"},
      {"file_path = CAST(X'FF' AS TEXT)", "file_path"},
      {"docstring = X'00'", "docstring"},
  };
  for (const Case& c : cases) {
    auto a = read_artifact(c.overrides);
    ASSERT_FALSE(a.has_value()) << c.overrides;
    // The error text must name the failing column; the check is a substring search.
    EXPECT_NE(a.error().find(c.column), std::string::npos) << a.error();
  }
}

// Any nonzero integer, such as 2, reads as true. 4294967296 is 2^32, one past the largest 32-bit
// unsigned value, so it fails the row, and text '1' fails as well.
TEST_F(RowReadTest, ImportRowWildcardFlagMustFitThirtyTwoBits) {
  auto two = read_import("'STAR'", "2");
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_TRUE(two->is_wildcard);
  EXPECT_EQ(two->import_type, ImportType::Wildcard);
  EXPECT_FALSE(read_import("'from'", "0")->is_wildcard);
  EXPECT_FALSE(read_import("'from'", "4294967296").has_value());
  EXPECT_FALSE(read_import("'from'", "'1'").has_value());
}

TEST_F(RowReadTest, CallRowNeedsIntegerLine) {
  // The line column holds the text '7' here, which is refused just like text in line_start.
  auto stmt = connection_.prepare("SELECT 'a', 'b', 'a.py', '7', 'direct'");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_FALSE(call_edge_from_row(*stmt).has_value());
  // "Method" matches despite its capital letter, and the integer 7 is accepted as the line.
  stmt = connection_.prepare("SELECT 'a', 'b', 'a.py', 7, 'Method'");
  ASSERT_TRUE(stmt->step().value());
  auto edge = call_edge_from_row(*stmt);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(*edge, (CallEdge{"a", "b", "a.py", 7, CallType::Method}));
}

}  // namespace
}  // namespace tovik::atlas::storage
