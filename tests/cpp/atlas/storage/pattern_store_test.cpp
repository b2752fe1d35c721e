// The pattern store: what a store writes, that it replaces the previous patterns all or nothing,
// the order and tolerant reading of a load, and the row failures that end a load.
#include <gtest/gtest.h>

#include "atlas/storage/repository.h"
#include "core/atlas_error.h"
#include "repository_access.h"
#include "storage_fixture.h"

namespace tovik::atlas::storage {
namespace {

using testing::exec_sql;
using testing::query_rows;

// Builds a pattern whose file path and explanation are always "app/m.py" and "because", so tests
// vary only type, name, confidence and the two lists; the expected rows of the first test spell
// these two fixed values out.
DetectedPattern pattern(PatternType type, std::string name, double confidence,
                        std::vector<std::string> artifacts = {}, std::vector<std::string> indicators = {}) {
  return DetectedPattern{type, std::move(name), "app/m.py", confidence, std::move(artifacts), std::move(indicators),
                         "because"};
}

// Each test gets a fresh index file in its own temporary directory, so no rows carry over between
// tests; the repository is held in an optional because it is filled in only after open succeeds in
// SetUp.
class PatternStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = Repository::open(dir_.root() / "atlas.sqlite");
    // A fatal failure here stops the test before its body runs, so no body ever dereferences an
    // empty repo_.
    ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
    repo_.emplace(std::move(*repo));
  }
  Repository& repo() { return *repo_; }
  // Hands out the repository's own connection, so tests plant and inspect rows in exactly the
  // state the repository sees, open transactions included.
  Connection& sql() { return testing::connection(*repo_); }

  /// Inserts one row with every column given as an SQL expression.
  void insert_raw(const std::string& type, const std::string& name, const std::string& confidence,
                  const std::string& artifacts = "'[]'", const std::string& explanation = "'x'") {
    // Every argument is pasted in as SQL text, so callers pass quoted strings, NULL, blob literals
    // or bare numbers and can plant column kinds the repository never writes itself; file_path and
    // indicators stay fixed.
    exec_sql(sql(), "INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, "
                    "explanation) VALUES (" + type + ", " + name + ", 'f.py', " + confidence + ", " + artifacts +
                    ", '[]', " + explanation + ")");
  }

  const core::atlas_errors::Database* database_error(const core::AtlasError& error) {
    return error.get<core::atlas_errors::Database>();
  }

  testing::TempDir dir_;
  std::optional<Repository> repo_;
};

// Checks the stored form: types as lower-case words, confidence as given, lists as JSON without
// spaces, the non-ASCII name kept as raw UTF-8, rows in input order by id.
TEST_F(PatternStoreTest, StoresEachPatternAsOneRowWithCompactJsonLists) {
  const std::vector<DetectedPattern> patterns = {
      pattern(PatternType::Crud, "Users", 0.75, {"app.Users", "app.Users.get_é"}, {"create", "get"}),
      pattern(PatternType::Singleton, "Reg", 0.7),
  };
  // The capture must exist before the store to record its debug line; exactly one matching line is
  // expected for the whole call.
  testing::LogCapture logs;
  ASSERT_TRUE(repo().store_patterns(patterns).has_value());
  EXPECT_EQ(query_rows(sql(), "SELECT pattern_type, name, file_path, confidence, artifacts, indicators, explanation "
                              "FROM patterns ORDER BY id"),
            (std::vector<std::string>{"crud|Users|app/m.py|0.75|[\"app.Users\",\"app.Users.get_é\"]|[\"create\",\"get\"]|because",
                                      "singleton|Reg|app/m.py|0.7|[]|[]|because"}));
  EXPECT_EQ(logs.count({"DEBUG", "tovik_atlas::storage::repository", "Stored patterns", "count=2"}), 1u);
}

TEST_F(PatternStoreTest, AStoreReplacesThePreviousPatternsAndAnEmptyOneEmptiesTheTable) {
  // Replacement is total: after the second store only "New" remains, not the union of both lists.
  ASSERT_TRUE(repo().store_patterns(std::vector{pattern(PatternType::Crud, "Old", 0.75)}).has_value());
  ASSERT_TRUE(repo().store_patterns(std::vector{pattern(PatternType::Factory, "New", 0.5)}).has_value());
  EXPECT_EQ(query_rows(sql(), "SELECT name FROM patterns"), (std::vector<std::string>{"New"}));

  testing::LogCapture logs;
  // An empty list is not a no-op: it still clears the table and still logs, with count=0.
  ASSERT_TRUE(repo().store_patterns({}).has_value());
  EXPECT_TRUE(query_rows(sql(), "SELECT name FROM patterns").empty());
  EXPECT_EQ(logs.count({"Stored patterns", "count=0"}), 1u);
}

TEST_F(PatternStoreTest, AFailedStoreKeepsThePreviousPatterns) {
  ASSERT_TRUE(repo().store_patterns(std::vector{pattern(PatternType::Crud, "Kept", 0.75)}).has_value());
  // The trigger aborts only the insert of "Bad", which follows "Fine" in the same call, so the
  // check below shows both that earlier insert and the clearing of "Kept" were undone.
  exec_sql(sql(), "CREATE TRIGGER refuse BEFORE INSERT ON patterns WHEN NEW.name = 'Bad' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const auto stored =
      repo().store_patterns(std::vector{pattern(PatternType::Crud, "Fine", 0.9), pattern(PatternType::Crud, "Bad", 0.9)});
  ASSERT_FALSE(stored.has_value());
  const auto* error = database_error(stored.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->operation, "insert_pattern");
  EXPECT_EQ(error->message, "refused by test");
  EXPECT_EQ(query_rows(sql(), "SELECT name FROM patterns"), (std::vector<std::string>{"Kept"}));
  // The failed store must not leave a transaction open on the shared connection.
  EXPECT_FALSE(sql().in_transaction());
}

// Higher confidence comes first and ties sort by name in byte order, so "c" at 0.9 leads though
// inserted last, and upper-case "Z" precedes "a" and "b".
TEST_F(PatternStoreTest, LoadsByConfidenceThenName) {
  insert_raw("'crud'", "'b'", "0.5");
  insert_raw("'crud'", "'a'", "0.5");
  insert_raw("'crud'", "'Z'", "0.5");
  insert_raw("'crud'", "'c'", "0.9");
  const auto loaded = repo().load_patterns();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  std::vector<std::string> names;
  for (const DetectedPattern& p : *loaded) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "Z", "a", "b"}));
}

// Comparing with == means each confidence must come back bit for bit, including 0.8999999999999999
// and a value computed by arithmetic rather than written out.
TEST_F(PatternStoreTest, RoundTripGivesBackWhatWasStored) {
  const std::vector<DetectedPattern> patterns = {
      pattern(PatternType::ServiceLayer, "Svc", 0.8999999999999999),
      pattern(PatternType::Repository, "Repo", 0.4 + (2.0 / 7.0) * 0.6, {"x"}, {"y", "z"}),
  };
  ASSERT_TRUE(repo().store_patterns(patterns).has_value());
  EXPECT_EQ(repo().load_patterns().value(), patterns);
}

// Rows another writer might leave load without error: "Service" and upper-case spellings map to
// their type, an unknown type becomes Crud, lists that are not JSON strings read as empty,
// confidence is clamped into 0..1, integer 1 reads as 1.0 and a NULL explanation as an empty
// string.
TEST_F(PatternStoreTest, ReadingIsTolerantOfWhatOtherWritersLeft) {
  struct Case {
    const char* name;
    std::string type, confidence, artifacts, explanation;
    PatternType expected_type;
    double expected_confidence;
    std::vector<std::string> expected_artifacts;
    std::string expected_explanation;
  };
  const Case cases[] = {
      {"old_service_name", "'Service'", "0.8", "'[\"a\"]'", "'e'", PatternType::ServiceLayer, 0.8, {"a"}, "e"},
      {"upper_case_type", "'SERVICE_LAYER'", "0.8", "'[]'", "'e'", PatternType::ServiceLayer, 0.8, {}, "e"},
      {"other_types_read_back", "'facade'", "0.8", "'[]'", "'e'", PatternType::Facade, 0.8, {}, "e"},
      {"unknown_type_is_crud", "'unknown'", "0.8", "'[]'", "'e'", PatternType::Crud, 0.8, {}, "e"},
      {"list_of_numbers", "'crud'", "0.8", "'[1, 2]'", "'e'", PatternType::Crud, 0.8, {}, "e"},
      {"not_json", "'crud'", "0.8", "'none'", "'e'", PatternType::Crud, 0.8, {}, "e"},
      {"confidence_above_one", "'crud'", "1.5", "'[]'", "'e'", PatternType::Crud, 1.0, {}, "e"},
      {"confidence_below_zero", "'crud'", "-0.2", "'[]'", "'e'", PatternType::Crud, 0.0, {}, "e"},
      {"whole_number_confidence", "'crud'", "1", "'[]'", "'e'", PatternType::Crud, 1.0, {}, "e"},
      {"null_explanation", "'crud'", "0.8", "'[]'", "NULL", PatternType::Crud, 0.8, {}, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table so the load returns exactly the one planted row.
    exec_sql(sql(), "DELETE FROM patterns");
    insert_raw(c.type, "'n'", c.confidence, c.artifacts, c.explanation);
    const auto loaded = repo().load_patterns();
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().to_string();
    ASSERT_EQ(loaded->size(), 1u) << c.name;
    const DetectedPattern& p = loaded->front();
    EXPECT_EQ(p.pattern_type, c.expected_type) << c.name;
    // Exact equality on doubles, so clamping must yield exactly 1.0 or 0.0.
    EXPECT_EQ(p.confidence, c.expected_confidence) << c.name;
    EXPECT_EQ(p.artifacts, c.expected_artifacts) << c.name;
    EXPECT_EQ(p.explanation, c.expected_explanation) << c.name;
  }
}

// A column stored with the wrong SQLite type ends the whole load with a read_row error naming the
// column by index and name, e.g. column 3 for confidence.
TEST_F(PatternStoreTest, AColumnOfTheWrongKindFailsTheWholeLoad) {
  struct Case {
    const char* name;
    std::string type, row_name, confidence;
    std::string message_part;
  };
  const Case cases[] = {
      {"blob_name", "'crud'", "X'41'", "0.8", "column 1 (name): expected TEXT, found BLOB"},
      {"blob_type", "X'63727564'", "'n'", "0.8", "column 0 (pattern_type): expected TEXT, found BLOB"},
      {"text_confidence", "'crud'", "'n'", "'high'", "column 3 (confidence): expected REAL or INTEGER, found TEXT"},
  };
  for (const Case& c : cases) {
    exec_sql(sql(), "DELETE FROM patterns");
    // A readable row sits beside each bad one, showing that one bad row leaves no partial result.
    insert_raw("'crud'", "'fine'", "0.9");
    insert_raw(c.type, c.row_name, c.confidence);
    const auto loaded = repo().load_patterns();
    ASSERT_FALSE(loaded.has_value()) << c.name;
    const auto* error = database_error(loaded.error());
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->operation, "read_row") << c.name;
    EXPECT_EQ(error->message, c.message_part) << c.name;
  }
}

// An empty table is a successful load of no patterns, not an error.
TEST_F(PatternStoreTest, NothingStoredLoadsAsNothing) {
  const auto loaded = repo().load_patterns();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
}

}  // namespace
}  // namespace tovik::atlas::storage
