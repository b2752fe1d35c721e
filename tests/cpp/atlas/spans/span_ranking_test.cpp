// Ranking of the span search: query classification, the artifact score with its exact 32-bit
// sums (expected values were worked out separately with single-precision rounding after every
// step), and the merge of index and grep hits.
#include "atlas/spans/span_ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace tovik::atlas::spans {
namespace {

Artifact artifact(std::string symbol, std::string qualified, ArtifactKind kind, std::string file = "app/users.py",
                  std::string module = "app.users") {
  Artifact a;
  a.symbol_name = std::move(symbol);
  a.qualified_name = std::move(qualified);
  a.kind = kind;
  a.file_path = std::move(file);
  a.module_path = std::move(module);
  a.line_start = 10;
  a.line_end = 20;
  return a;
}

CallGraph graph_with_callers_of(const std::string& name) {
  // 3 direct callers and 2 more two steps away; d1 also calls d2, which adds no name.
  return CallGraph::from_edges({
      {"a.d1", name, "a.py", 1, CallType::Direct},
      {"a.d2", name, "a.py", 2, CallType::Direct},
      {"a.d3", name, "a.py", 3, CallType::Direct},
      {"a.d1", "a.d2", "a.py", 4, CallType::Direct},
      {"a.t1", "a.d1", "a.py", 5, CallType::Direct},
      {"a.t2", "a.d3", "a.py", 6, CallType::Direct},
  });
}

TEST(SymbolQueryTest, ClassifiesByTheListedCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"get_user", true},
      {"foo.bar", true},
      {"call(x)", true},
      {"fetch", true},
      {"Fetch2", true},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"src/api", false},
      {"payment flow", false},
      {"get_user/x", false},  // "/" decides before "_"
      {"a\tb", false},        // a tab is not a space, and not a name character either
      {"caf\xC3\xA9", false},
      {"x-y", false},
  };
  for (const auto& [query, symbol] : cases) EXPECT_EQ(is_symbol_query(query), symbol) << query;
}

TEST(ArtifactScoreTest, ExactNameWithCallersInSymbolMode) {
  const Artifact a = artifact("get_user", "app.users.get_user", ArtifactKind::Function);
  const CallGraph graph = graph_with_callers_of("app.users.get_user");
  // 3.0 + 1.0 + (5 * 0.05 + 3 * 0.1) in single precision.
  EXPECT_EQ(artifact_score(a, "get_user", &graph), 0x1.233334p+2f);
  // Without a graph (text mode) only the name weights count.
  EXPECT_EQ(artifact_score(a, "get_user", nullptr), 4.0f);
}

TEST(ArtifactScoreTest, BonusOnlyForCallableKindsAndCapped) {
  std::vector<CallEdge> edges;
  for (int i = 0; i < 30; ++i) edges.push_back({"m.c" + std::to_string(i), "m.target", "m.py", i, CallType::Direct});
  const CallGraph graph = CallGraph::from_edges(std::move(edges));
  // Caps: min(30, 20) * 0.05 + min(30, 10) * 0.1 = 2.0; plus 3.0 + 2.0 for the exact names.
  for (ArtifactKind kind : {ArtifactKind::Function, ArtifactKind::AsyncFunction, ArtifactKind::Method}) {
    EXPECT_EQ(artifact_score(artifact("target", "m.target", kind, "m.py", "m"), "m.target", &graph), 4.0f)
        << artifact_kind_text(kind);
  }
  EXPECT_EQ(artifact_score(artifact("target", "m.target", ArtifactKind::Endpoint, "m.py", "m"), "m.target", &graph),
            4.5f);
  for (ArtifactKind kind : {ArtifactKind::Class, ArtifactKind::Constant, ArtifactKind::TypeAlias}) {
    EXPECT_EQ(artifact_score(artifact("target", "m.target", kind, "m.py", "m"), "m.target", &graph), 2.0f)
        << artifact_kind_text(kind);
  }
}

TEST(ArtifactScoreTest, FieldWeightsAreCaseInsensitiveAndAdditive) {
  Artifact a = artifact("ListPayments", "app.Payments.api.ListPayments", ArtifactKind::Endpoint,
                        "app/payments/api.py", "app.payments.api");
  a.feature = "Payments";
  a.route_path = "/payments/{id}";
  a.http_method = "GET";
  a.tags = {"payments_tag", "http_get", "PAYMENTS"};
  // symbol contains 1.5, qualified contains 1.0, module 0.75, file 0.5, feature 0.75, route 1.5,
  // two of the three tags 0.25 each, endpoint 0.5; "GET" does not contain the query.
  EXPECT_EQ(artifact_score(a, "payments", nullptr), 7.0f);
  EXPECT_EQ(artifact_score(a, "get", nullptr), 1.25f);  // http_method 0.5, tag http_get 0.25, endpoint 0.5
  // Model and contract weights are the single-precision 0.2 and 0.3.
  EXPECT_EQ(artifact_score(artifact("M", "x.M", ArtifactKind::Model, "x.py", "x"), "zzz", nullptr), 0.2f);
  EXPECT_EQ(artifact_score(artifact("C", "x.C", ArtifactKind::Contract, "x.py", "x"), "zzz", nullptr), 0.3f);
  // Full Unicode lower-casing of the fields.
  EXPECT_EQ(artifact_score(artifact("\xC3\x89T\xC3\x89", "m.x", ArtifactKind::Class, "m.py", "m"),
                           "\xC3\xA9t\xC3\xA9", nullptr),
            3.0f);
}

TEST(SpanMergeTest, SameSpanFromBothSourcesIsOneArtifactEntry) {
  SpanMerge merge;
  Artifact a = artifact("handler", "app.users.handler", ArtifactKind::Function, "app/users.py");
  a.line_start = a.line_end = 7;
  merge.add_artifact(a, 0, 2.0f);
  merge.add_grep({"app/users.py", 7, 7, std::nullopt, std::nullopt, 0.0f, true}, 1, "handler");
  merge.add_grep({"app/other.py", 3, 3, std::nullopt, std::nullopt, 0.0f, true}, 0, "other");
  auto hits = std::move(merge).ranked(10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].file_path, "app/users.py");
  EXPECT_EQ(hits[0].kind, "function");
  EXPECT_FALSE(hits[0].is_grep);
  // (1/1 + 2.0) then + (1/3) * 0.5
  EXPECT_EQ(hits[0].score, 3.0f + 0x1.555556p-3f);
  // A grep hit whose path contains the query gains 0.25: (1/2) * 0.5 + 0.25.
  EXPECT_TRUE(hits[1].is_grep);
  EXPECT_FALSE(hits[1].kind.has_value());
  EXPECT_EQ(hits[1].score, 0.5f);
}

TEST(SpanMergeTest, RanksByScoreAndCutsToTheLimit) {
  SpanMerge merge;
  for (size_t rank = 0; rank < 6; ++rank) {
    Artifact a = artifact("f" + std::to_string(rank), "m.f" + std::to_string(rank), ArtifactKind::Function);
    a.line_start = a.line_end = static_cast<int64_t>(rank + 1);
    merge.add_artifact(a, rank, 0.0f);
  }
  auto hits = std::move(merge).ranked(3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].line_start, 1u);
  EXPECT_EQ(hits[1].line_start, 2u);
  EXPECT_EQ(hits[2].line_start, 3u);
  EXPECT_EQ(hits[2].score, 1.0f / 3.0f);
}

TEST(SaturatingMulTest, ClampsAtTheLargestValue) {
  EXPECT_EQ(saturating_mul(10, 4), 40u);
  EXPECT_EQ(saturating_mul(std::numeric_limits<uint64_t>::max() / 2, 4), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace tovik::atlas::spans
