// The engine's graph analyses over a real index: what each loads and hands on, the pattern
// detection's store and events, and load failures reported inside the operation's log scope.
#include <gtest/gtest.h>

#include "atlas/engine/vurav.h"
#include "atlas/storage/repository_access.h"
#include "atlas/storage/storage_fixture.h"

namespace tovik::atlas {
namespace {

using storage::testing::exec_sql;
using storage::testing::LogCapture;
using storage::testing::query_rows;
using storage::testing::TempDir;

// Builds an artifact from a dotted name: symbol_name is the text after the last dot
// ("app.svc.OrderService.get_order" gives "get_order"), or the whole name when there is no dot,
// because npos + 1 wraps to 0; the span runs from line to line + 1.
Artifact definition(std::string qualified_name, ArtifactKind kind, std::string file, int64_t line) {
  Artifact a;
  // symbol_name has to be taken before the move below, which leaves qualified_name in an
  // unspecified state.
  a.symbol_name = qualified_name.substr(qualified_name.rfind('.') + 1);
  a.qualified_name = std::move(qualified_name);
  a.kind = kind;
  a.file_path = std::move(file);
  a.line_start = line;
  a.line_end = line + 1;
  return a;
}

class VuravGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = Vurav::open(dir_.root());
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    engine_.emplace(std::move(*engine));
  }

  // api.py and svc.py import each other and form one cycle, and tests/test_api.py imports api.py;
  // the endpoint show_order calls get_order, which calls app.db.query, a name with no stored
  // artifact.
  void store_orders_project() {
    const std::vector<Artifact> artifacts = {
        definition("app.api.show_order", ArtifactKind::Endpoint, "app/api.py", 3),
        definition("app.svc.OrderService", ArtifactKind::Class, "app/svc.py", 1),
        definition("app.svc.OrderService.create_order", ArtifactKind::Method, "app/svc.py", 2),
        definition("app.svc.OrderService.get_order", ArtifactKind::Method, "app/svc.py", 5),
        definition("app.svc.OrderService.list_orders", ArtifactKind::Method, "app/svc.py", 8),
    };
    ASSERT_TRUE(engine_->repository().store_artifacts(artifacts).has_value());
    const std::vector<CallEdge> calls = {
        {"app.api.show_order", "app.svc.OrderService.get_order", "app/api.py", 4, CallType::Method},
        {"app.svc.OrderService.get_order", "app.db.query", "app/svc.py", 6, CallType::Direct},
    };
    ASSERT_TRUE(engine_->repository().store_call_edges(calls).has_value());
    const std::vector<ImportEdge> imports = {
        {"app/api.py", "app/svc.py", "app.svc", ImportType::From, 1, std::nullopt, false},
        {"app/svc.py", "app/api.py", "app.api", ImportType::Module, 1, std::nullopt, false},
        {"tests/test_api.py", "app/api.py", "app.api", ImportType::Module, 1, std::nullopt, false},
    };
    ASSERT_TRUE(engine_->repository().store_imports(imports).has_value());
  }

  TempDir dir_;
  std::optional<Vurav> engine_;
};

// The dependents of svc.py are api.py directly and test_api.py through api.py, so the file report
// counts one direct importer, one transitive importer and one test file.
TEST_F(VuravGraphTest, ImportQuestionsReadTheStoredEdges) {
  store_orders_project();
  EXPECT_EQ(engine_->get_dependents("app/svc.py").value(), (std::vector<std::string>{"app/api.py", "tests/test_api.py"}));
  EXPECT_EQ(engine_->get_dependencies("tests/test_api.py").value(), (std::vector<std::string>{"app/api.py", "app/svc.py"}));
  EXPECT_EQ(engine_->detect_cycles().value(), (std::vector<analyses::ImportCycle>{{"app/api.py", "app/svc.py"}}));

  const auto report = engine_->analyze_file_impact("app/svc.py");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->summary,
            "Change to 'app/svc.py' affects: 1 direct importer(s), 1 transitive importer(s), 1 test file(s) [Risk: low]");
}

// The index is read on each call, not cached: the import added between calls and the deleted rows
// both show up in the next answer.
TEST_F(VuravGraphTest, ImportAnswersFollowTheIndexBetweenCalls) {
  store_orders_project();
  EXPECT_EQ(engine_->get_dependents("app/api.py").value(), (std::vector<std::string>{"app/svc.py", "tests/test_api.py"}));
  const std::vector<ImportEdge> more = {{"app/main.py", "app/api.py", "app.api", ImportType::Module, 1, std::nullopt, false}};
  ASSERT_TRUE(engine_->repository().store_imports(more).has_value());
  EXPECT_EQ(engine_->get_dependents("app/api.py").value(),
            (std::vector<std::string>{"app/main.py", "app/svc.py", "tests/test_api.py"}));
  exec_sql(storage::testing::connection(engine_->repository()), "DELETE FROM imports");
  EXPECT_TRUE(engine_->get_dependents("app/api.py").value().empty());
  EXPECT_TRUE(engine_->detect_cycles().value().empty());
}

// app.db.query has one direct caller, get_order, and one transitive caller, show_order, which is
// an endpoint; the report puts get_order's file first.
TEST_F(VuravGraphTest, FunctionImpactSeesStoredCallsAndEndpoints) {
  store_orders_project();
  LogCapture log;
  const auto report = engine_->analyze_function_impact("app.db.query");
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->risk_level, analyses::RiskLevel::Critical);
  EXPECT_EQ(report->summary,
            "Change to 'app.db.query' affects: 1 direct caller(s), 1 transitive caller(s), 1 API endpoint(s) "
            "[Risk: critical]");
  EXPECT_EQ(report->affected_items.front().file_path, "app/svc.py");
  EXPECT_TRUE(log.lines().empty()) << "the analysis logs no event of its own";
}

// With both tables dropped, every graph question fails on loading, and the impact analyses each
// log one ERROR line in their own scope.
TEST_F(VuravGraphTest, ALoadFailureIsReturnedAndLoggedInTheScope) {
  exec_sql(storage::testing::connection(engine_->repository()), "DROP TABLE calls");
  exec_sql(storage::testing::connection(engine_->repository()), "DROP TABLE imports");
  LogCapture log;
  const auto function = engine_->analyze_function_impact("x");
  ASSERT_FALSE(function.has_value());
  ASSERT_NE(function.error().get<core::atlas_errors::Database>(), nullptr);
  EXPECT_EQ(log.count({"ERROR", "analyze_function_impact{qualified_name=\"x\"}:", "error=Database error in"}), 1u);

  const auto file = engine_->analyze_file_impact("a.py");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(log.count({"ERROR", "analyze_file_impact{file_path=\"a.py\"}:", "error=Database error in prepare"}), 1u);
  EXPECT_FALSE(engine_->get_dependents("a.py").has_value());
  EXPECT_FALSE(engine_->detect_cycles().has_value());
}

// Detection returns CRUD before ServiceLayer; the debug event counts the five stored artifacts.
TEST_F(VuravGraphTest, DetectPatternsStoresWhatItFinds) {
  store_orders_project();
  LogCapture log;
  const auto detected = engine_->detect_patterns();
  ASSERT_TRUE(detected.has_value()) << detected.error().to_string();
  ASSERT_EQ(detected->size(), 2u);
  EXPECT_EQ((*detected)[0].pattern_type, PatternType::Crud);
  EXPECT_EQ((*detected)[1].pattern_type, PatternType::ServiceLayer);
  EXPECT_EQ(log.count({"DEBUG", "detect_patterns:", "Retrieved artifacts for pattern detection", "artifact_count=5"}), 1u);
  EXPECT_EQ(log.count({"INFO", "detect_patterns:", "Detected patterns", "pattern_count=2"}), 1u);
  // Read back highest confidence first: the service layer (1.0) before the CRUD class (0.75).
  const auto stored = engine_->get_patterns();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (std::vector<DetectedPattern>{(*detected)[1], (*detected)[0]}));
}

// The stored "Kept" pattern survives because detection on an index with no artifacts returns
// early, before it stores anything.
TEST_F(VuravGraphTest, AnEmptyIndexLeavesTheStoredPatternsAlone) {
  ASSERT_TRUE(engine_->repository()
                  .store_patterns(std::vector{DetectedPattern{PatternType::Factory, "Kept", "k.py", 0.5, {}, {}, "e"}})
                  .has_value());
  LogCapture log;
  const auto detected = engine_->detect_patterns();
  ASSERT_TRUE(detected.has_value());
  EXPECT_TRUE(detected->empty());
  EXPECT_EQ(log.count({"INFO", "detect_patterns:", "No artifacts found, skipping pattern detection"}), 1u);
  EXPECT_EQ(query_rows(storage::testing::connection(engine_->repository()), "SELECT name FROM patterns"),
            (std::vector<std::string>{"Kept"}));
}

// f and g have the same parameter types in the same order and differ only in the names, while h's
// signature has a different form; so exactly one pair is found, with f as artifact_a and g as
// artifact_b.
TEST_F(VuravGraphTest, FindDuplicatesReadsStoredSignatures) {
  std::vector<Artifact> artifacts = {definition("app.a.f", ArtifactKind::Function, "app/a.py", 1),
                                     definition("app.b.g", ArtifactKind::Function, "app/b.py", 1),
                                     definition("app.c.h", ArtifactKind::Function, "app/c.py", 1)};
  artifacts[0].signature = "(a: int, b: str, c: int)";
  artifacts[1].signature = "(x: int, y: str, z: int)";
  artifacts[2].signature = "h(a, b, c)";
  ASSERT_TRUE(engine_->repository().store_artifacts(artifacts).has_value());
  const auto matches = engine_->find_duplicates();
  ASSERT_TRUE(matches.has_value());
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ((*matches)[0].artifact_a, "app.a.f");
  EXPECT_EQ((*matches)[0].artifact_b, "app.b.g");
}

}  // namespace
}  // namespace tovik::atlas
