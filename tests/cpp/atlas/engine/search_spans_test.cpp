// The span search end to end over a scanned project: ranking of index and grep hits with the
// call-graph bonus, snippets with context, spans of vanished files, and the early returns that
// never touch the index.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "atlas/engine/vurav.h"
#include "atlas/storage/repository_access.h"
#include "support/log_lines.h"
#include "support/temp_tree.h"

namespace tovik::atlas {
namespace {

using test_support::LogLines;
using test_support::TempTree;

constexpr std::string_view kUsers =
    "def get_user(uid):\n"
    "    return uid\n"
    "\n"
    "\n"
    "class UserStore:\n"
    "    pass\n";
constexpr std::string_view kRoutes =
    "import app.users\n"
    "\n"
    "def handler():\n"
    "    return app.users.get_user(1)\n";

class SearchSpansTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("app/__init__.py", "");
    tree_.write("app/users.py", kUsers);
    tree_.write("app/routes.py", kRoutes);
    tree_.backdate();
    auto engine = Vurav::open(tree_.root());
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    engine_.emplace(std::move(*engine));
  }

  TempTree tree_;
  std::optional<Vurav> engine_;
};

TEST_F(SearchSpansTest, BlankQueryOrZeroLimitNeverScans) {
  for (const auto& [query, limit] : std::vector<std::pair<std::string, uint64_t>>{{" \t ", 10}, {"get_user", 0}}) {
    auto hits = engine_->search_spans(query, limit);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    EXPECT_TRUE(hits->empty());
  }
  EXPECT_EQ(engine_->repository().last_scan_time().value(), std::nullopt);
}

TEST_F(SearchSpansTest, RanksTheCalledFunctionAboveItsGrepLines) {
  auto hits = engine_->search_spans("get_user", 10);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 3u);

  const SpanHit& top = (*hits)[0];
  EXPECT_EQ(top.file_path, "app/users.py");
  EXPECT_EQ(top.line_start, 1u);
  EXPECT_EQ(top.line_end, 2u);
  EXPECT_EQ(top.kind, "function");
  EXPECT_FALSE(top.is_grep);
  // rank 0 (1.0) + exact symbol 3.0 + qualified contains 1.0 + one caller: 0.05 + 0.1.
  EXPECT_EQ(top.score, 0x1.49999ap+2f);
  EXPECT_EQ(top.snippet, "def get_user(uid):\n    return uid\n\n\n");

  // The two grep lines come in walk order, which decides which gets the larger share.
  std::set<std::pair<std::string, uint64_t>> grep_lines;
  std::multiset<float> grep_scores;
  for (size_t i = 1; i < hits->size(); ++i) {
    const SpanHit& hit = (*hits)[i];
    EXPECT_TRUE(hit.is_grep);
    EXPECT_FALSE(hit.kind.has_value());
    EXPECT_EQ(hit.line_start, hit.line_end);
    grep_lines.insert({hit.file_path, hit.line_start});
    grep_scores.insert(hit.score);
    if (hit.file_path == "app/routes.py") {
      EXPECT_EQ(hit.snippet, "\ndef handler():\n    return app.users.get_user(1)\n");
    }
  }
  EXPECT_EQ(grep_lines, (std::set<std::pair<std::string, uint64_t>>{{"app/routes.py", 4}, {"app/users.py", 1}}));
  EXPECT_EQ(grep_scores, (std::multiset<float>{0x1.555556p-3f, 0.25f}));
  EXPECT_GT((*hits)[1].score, (*hits)[2].score);

  auto one = engine_->search_spans("get_user", 1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], top);
}

TEST_F(SearchSpansTest, SpanOfADeletedFileIsLeftOutWithAWarning) {
  ASSERT_TRUE(engine_->scan().has_value());
  std::filesystem::remove(tree_.root() / "app/users.py");
  LogLines log;
  auto hits = engine_->search_spans("get_user", 10);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].file_path, "app/routes.py");
  EXPECT_TRUE((*hits)[0].snippet.has_value());
  const auto warned = log.matching({"WARN", "Skipping span that cannot be read", "app/users.py"});
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("error=I/O error: No such file or directory (os error 2)"), std::string::npos);
  // The span read reports its failure in its own scope; the search itself does not fail.
  const auto errors = log.matching({"ERROR"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("search_spans{query=\"get_user\" limit=10}:"
                           "read_span{line_start=1 line_end=4 file_path=\"app/users.py\"}:"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("error=I/O error: No such file or directory (os error 2)"), std::string::npos);
}

TEST_F(SearchSpansTest, RefusedCandidateStillUsesUpItsRank) {
  // Indexed first, refused afterwards: "find" ranks the exact name in finder_tools.py first and
  // find_all second.
  tree_.write("app/finder_tools.py", "def find():\n    pass\n");
  tree_.write("app/lookup.py", "def find_all():\n    return 1\n");
  tree_.backdate();
  ASSERT_TRUE(engine_->scan().has_value());
  engine_.reset();
  tree_.write(".tovik/config.toml", "[security]\ndenied_file_patterns = [\"finder_tools*\"]\n");
  auto engine = Vurav::open(tree_.root());
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();

  auto hits = engine->search_spans("find", 10);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_FALSE(hits->empty());
  for (const SpanHit& hit : *hits) EXPECT_NE(hit.file_path, "app/finder_tools.py");
  const SpanHit& top = (*hits)[0];
  EXPECT_EQ(top.file_path, "app/lookup.py");
  EXPECT_FALSE(top.is_grep);
  // 1/(1 + 1) for the second candidate, + symbol contains 1.5 + qualified name contains 1.0.
  EXPECT_EQ(top.score, 3.0f);
}

TEST_F(SearchSpansTest, CallGraphIsLoadedOnlyForSymbolQueries) {
  ASSERT_TRUE(engine_->scan().has_value());
  ASSERT_TRUE(storage::testing::connection(engine_->repository()).exec("DROP TABLE calls").has_value());
  LogLines log;
  auto symbol = engine_->search_spans("get_user", 10);
  ASSERT_FALSE(symbol.has_value());
  ASSERT_NE(symbol.error().get<core::atlas_errors::Database>(), nullptr);
  EXPECT_EQ(symbol.error().get<core::atlas_errors::Database>()->operation, "prepare");
  EXPECT_EQ(log.matching({"ERROR", "search_spans{query=\"get_user\" limit=10}:", "error=Database error in prepare"})
                .size(),
            1u);

  // A path-like query is free text: no graph, so the broken table does not matter.
  auto text = engine_->search_spans("app/users", 10);
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  ASSERT_FALSE(text->empty());
  EXPECT_EQ((*text)[0].file_path, "app/users.py");
  EXPECT_FALSE((*text)[0].is_grep);
}

}  // namespace
}  // namespace tovik::atlas
