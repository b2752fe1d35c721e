// The call graph: indexes built from the stored edges, direct and breadth-first transitive
// callers, and the load from the `calls` table with its row errors.
#include "atlas/graph/call_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "atlas/storage/repository.h"
#include "atlas/storage/storage_fixture.h"

namespace tovik::atlas {
namespace {

// Builds an edge in file m.py with call type Direct. Only caller, callee and line vary between
// tests.
CallEdge edge(std::string caller, std::string callee, int64_t line = 1) {
  return CallEdge{std::move(caller), std::move(callee), "m.py", line, CallType::Direct};
}

CallGraph graph_of(std::vector<CallEdge> edges) { return CallGraph::from_edges(std::move(edges)); }

// callers_of returns string_view names while transitive_callers returns owned strings, so both
// overloads collapse either answer into a comparable set.
std::set<std::string> as_set(const std::vector<std::string_view>& names) { return {names.begin(), names.end()}; }
std::set<std::string> as_set(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }
// caller_edges and callee_edges answer with spans of indexes into edges(), copied here so they can
// be compared as vectors.
std::vector<size_t> positions(std::span<const size_t> p) { return {p.begin(), p.end()}; }

// The three edges sit at positions 0, 1 and 2 in input order. Name queries collapse the two a-to-x
// edges into one name, while edge queries keep both positions.
TEST(CallGraphTest, RepeatedEdgesGiveDistinctNamesButKeepEveryPosition) {
  const CallGraph g = graph_of({edge("a", "x", 1), edge("a", "x", 2), edge("b", "x", 1)});
  const auto direct = g.callers_of("x");
  EXPECT_EQ(direct.size(), 2u);
  EXPECT_EQ(as_set(direct), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(positions(g.caller_edges("a")), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(positions(g.caller_edges("b")), (std::vector<size_t>{2}));
  EXPECT_EQ(positions(g.callee_edges("x")), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(as_set(g.callees_of("a")), (std::set<std::string>{"x"}));
  EXPECT_EQ(g.callees_of("a").size(), 1u);
  EXPECT_EQ(g.edges().size(), 3u);
}

TEST(CallGraphTest, NamesWithoutCallersGiveEmptyAnswers) {
  const CallGraph g = graph_of({edge("only_caller", "x")});
  // A name counts as having callers only when it appears as a callee. only_caller is known but
  // never called, and lookups are case-sensitive, so "X" does not match x.
  for (std::string_view name : {"only_caller", "unknown", "X"}) {
    EXPECT_TRUE(g.callers_of(name).empty()) << name;
    EXPECT_TRUE(g.transitive_callers(name, 10).empty()) << name;
    EXPECT_TRUE(g.callee_edges(name).empty()) << name;
  }
  // x appears only as a callee, so it has no outgoing answers.
  EXPECT_TRUE(g.callees_of("x").empty());
  EXPECT_TRUE(g.caller_edges("x").empty());
}

TEST(CallGraphTest, TransitiveCallersFollowAChainUpToTheDepth) {
  const CallGraph g = graph_of({edge("d", "c"), edge("c", "b"), edge("b", "a")});
  struct Case {
    uint64_t depth;
    std::vector<std::string> expected;
  };
  // Along the chain d→c→b→a, depth counts hops from a. Depth 0 returns nothing, each extra level
  // adds one name nearest first, and a depth past the chain's end returns the full chain without
  // error.
  const Case cases[] = {
      {0, {}}, {1, {"b"}}, {2, {"b", "c"}}, {3, {"b", "c", "d"}}, {50, {"b", "c", "d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(g.transitive_callers("a", c.depth), c.expected) << c.depth;
}

TEST(CallGraphTest, CyclesAndSelfCallsNeverReturnTheStartName) {
  // With a and b calling each other, the walk reaches a again after two hops. It must stop there
  // rather than report a as its own caller.
  EXPECT_EQ(graph_of({edge("a", "b"), edge("b", "a")}).transitive_callers("a", 10), (std::vector<std::string>{"b"}));
  const CallGraph self = graph_of({edge("a", "a")});
  EXPECT_TRUE(self.transitive_callers("a", 10).empty());
  EXPECT_EQ(self.callers_of("a").size(), 1u);  // the direct answer does include a self-call
}

// d reaches a through both b and c but must appear once, at distance 2. b and c are both at
// distance 1, so only their membership is checked, not their relative order.
TEST(CallGraphTest, DiamondVisitsEachNameOnceNearestFirst) {
  const CallGraph g = graph_of({edge("c", "a"), edge("b", "a"), edge("d", "b"), edge("d", "c")});
  const auto result = g.transitive_callers("a", 2);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(as_set(std::vector<std::string>(result.begin(), result.begin() + 2)), (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(result[2], "d");
  // At depth 1 the transitive answer is the same set as the direct callers.
  EXPECT_EQ(as_set(g.transitive_callers("a", 1)), as_set(g.callers_of("a")));
}

TEST(CallGraphTest, MovedGraphKeepsAnsweringWithShortNames) {
  // Short names live inside the string objects; the indexes must still find them after moves.
  CallGraph first = graph_of({edge("a", "b"), edge("c", "b"), edge("d", "c")});
  // The graph is moved into an optional, moved out again, and the optional is then reset. Any
  // index still pointing into the first object's string storage would then refer to destroyed
  // memory, and the answers below would go wrong.
  std::optional<CallGraph> holder;
  holder.emplace(std::move(first));
  CallGraph moved = std::move(*holder);
  holder.reset();
  EXPECT_EQ(as_set(moved.callers_of("b")), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(as_set(moved.transitive_callers("b", 2)), (std::set<std::string>{"a", "c", "d"}));
}

TEST(CallGraphTest, AgreesWithAPlainBreadthFirstSearchOnRandomGraphs) {
  // A fixed seed keeps the random graphs the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // Graphs grow from 5 names to 62 over the twenty rounds, with three random edges per name.
    // Self-calls and repeated edges occur naturally.
    const int names = 5 + round * 3;
    std::vector<CallEdge> edges;
    std::map<std::string, std::set<std::string>> callers;  // the reference index
    for (int e = 0; e < names * 3; ++e) {
      std::string a = "n" + std::to_string(rng() % names);
      std::string b = "n" + std::to_string(rng() % names);
      callers[b].insert(a);
      edges.push_back(edge(a, b, e));
    }
    const CallGraph g = graph_of(edges);
    for (int i = 0; i < names; ++i) {
      const std::string name = "n" + std::to_string(i);
      EXPECT_EQ(as_set(g.callers_of(name)), callers[name]);
      EXPECT_EQ(g.callers_of(name).size(), callers[name].size());
      // The reference search is repeated at several depths so that cut-off handling is compared,
      // not just full reachability.
      for (uint64_t depth : {1u, 2u, 4u}) {
        // Reference: names by distance, layer by layer.
        std::map<std::string, uint64_t> distance{{name, 0}};
        std::vector<std::string> frontier{name};
        for (uint64_t d = 1; d <= depth; ++d) {
          std::vector<std::string> next;
          for (const std::string& n : frontier) {
            for (const std::string& c : callers[n]) {
              // emplace inserts only on a name's first visit. Because layers are processed in
              // order, that first visit records the shortest distance, and each name enters the
              // next frontier once.
              if (distance.emplace(c, d).second) next.push_back(c);
            }
          }
          frontier = std::move(next);
        }
        const auto result = g.transitive_callers(name, depth);
        std::set<std::string> expected;
        for (const auto& [n, d] : distance) {
          // The start name is excluded even when a cycle reaches it, matching the rule checked for
          // cycles above.
          if (n != name) expected.insert(n);
        }
        EXPECT_EQ(as_set(result), expected);
        EXPECT_EQ(result.size(), expected.size()) << "a name came back twice";
        // Distances must never decrease along the result, which is exactly the nearest-first
        // ordering.
        for (size_t k = 1; k < result.size(); ++k) {
          EXPECT_LE(distance[result[k - 1]], distance[result[k]]) << "not nearest first";
        }
      }
    }
  }
}

// Each test opens a new repository file inside its own temporary directory. An ASSERT failure in
// SetUp stops the test before repo_ is used.
class CallGraphLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = storage::Repository::open(dir_.root() / "atlas.sqlite");
    ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
    repo_.emplace(std::move(*repo));
  }

  // Members are destroyed in reverse order, so repo_ is closed before dir_ is torn down.
  storage::testing::TempDir dir_;
  std::optional<storage::Repository> repo_;
};

TEST_F(CallGraphLoadTest, LoadsEdgesOrderedByCallerThenLine) {
  const std::vector<CallEdge> stored = {
      {"m.zed", "helper", "m.py", 4, CallType::Method},
      {"m.alpha", "helper", "m.py", 9, CallType::Direct},
      {"m.alpha", "fetch", "m.py", 2, CallType::Async},
  };
  ASSERT_TRUE(repo_->store_call_edges(stored).has_value());
  auto g = CallGraph::load(*repo_);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  ASSERT_EQ(g->edges().size(), 3u);
  EXPECT_EQ(g->edges()[0], stored[2]);
  EXPECT_EQ(g->edges()[1], stored[1]);
  EXPECT_EQ(g->edges()[2], stored[0]);
  EXPECT_EQ(as_set(g->callers_of("helper")), (std::set<std::string>{"m.alpha", "m.zed"}));
  EXPECT_EQ(positions(g->caller_edges("m.alpha")), (std::vector<size_t>{0, 1}));
  // Index 0 is the fetch edge, so the two helper edges sit at positions 1 and 2 after sorting.
  EXPECT_EQ(positions(g->callee_edges("helper")), (std::vector<size_t>{1, 2}));
}

TEST_F(CallGraphLoadTest, LoadOrderIsTheDatabaseOrderOfCallerTextThenLine) {
  // Byte order of caller texts (upper case before lower case, "a" before "a.b", non-ASCII last) and
  // equal caller and line kept in storage order: the same rows the database itself sorts.
  const std::vector<CallEdge> stored = {
      {"a.b", "x", "m.py", 1, CallType::Direct},   {"a", "y", "m.py", 7, CallType::Direct},
      {"\xc3\xa9t\xc3\xa9", "z", "n.py", 1, CallType::Direct}, {"A", "w", "m.py", 3, CallType::Direct},
      {"a", "v", "m.py", 7, CallType::Method},     {"Z", "u", "m.py", 2, CallType::Direct},
      {"a", "t", "m.py", 2, CallType::Async},      {"a.b", "s", "m.py", 1, CallType::Static},
  };
  ASSERT_TRUE(repo_->store_call_edges(stored).has_value());
  auto g = CallGraph::load(*repo_);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  // The expected order comes from the database's own ORDER BY, using id as the tie-break. Rows
  // with the same caller and line therefore stay in insertion order.
  const auto expected = storage::testing::query_rows(
      storage::testing::connection(*repo_),
      "SELECT caller_qualified_name, callee_qualified_name, line_number FROM calls "
      "ORDER BY caller_qualified_name, line_number, id");
  std::vector<std::string> loaded;
  for (const CallEdge& e : g->edges()) {
    loaded.push_back(e.caller_qualified_name + "|" + e.callee_qualified_name + "|" + std::to_string(e.line_number));
  }
  EXPECT_EQ(loaded, expected);
  EXPECT_EQ(positions(g->caller_edges("a")), (std::vector<size_t>{2, 3, 4}));
}

TEST_F(CallGraphLoadTest, StoredCallTypesAreReadLeniently) {
  auto& conn = storage::testing::connection(*repo_);
  // Rows are inserted with raw SQL so that call_type texts the normal store would never write can
  // be tested.
  storage::testing::exec_sql(conn,
                             "INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, "
                             "line_number, call_type) VALUES ('a', 'x', 'm.py', 1, 'Callback'), "
                             "('a', 'y', 'm.py', 2, 'teleport')");
  auto g = CallGraph::load(*repo_);
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->edges().size(), 2u);
  // A recognised text is read as its CallType. An unrecognised text falls back to Direct instead
  // of failing the load.
  EXPECT_EQ(g->edges()[0].call_type, CallType::Callback);
  EXPECT_EQ(g->edges()[1].call_type, CallType::Direct);
}

TEST_F(CallGraphLoadTest, TextLineNumberFailsTheWholeLoad) {
  // The first row is valid. The text line number in the second row must still fail the whole load
  // rather than skip that row.
  storage::testing::exec_sql(storage::testing::connection(*repo_),
                             "INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, "
                             "line_number, call_type) VALUES ('a', 'x', 'm.py', 1, 'direct'), "
                             "('b', 'x', 'm.py', 'seven', 'direct')");
  auto g = CallGraph::load(*repo_);
  ASSERT_FALSE(g.has_value());
  const auto* db = g.error().get<core::atlas_errors::Database>();
  ASSERT_NE(db, nullptr);
  // The failing operation is reported as read_row, which separates per-row failures from statement
  // preparation.
  EXPECT_EQ(db->operation, "read_row");
}

TEST_F(CallGraphLoadTest, MissingTableFailsToPrepare) {
  // Without the table the query cannot be prepared, so the error reports the prepare operation
  // rather than a row read.
  storage::testing::exec_sql(storage::testing::connection(*repo_), "DROP TABLE calls");
  auto g = CallGraph::load(*repo_);
  ASSERT_FALSE(g.has_value());
  ASSERT_NE(g.error().get<core::atlas_errors::Database>(), nullptr);
  EXPECT_EQ(g.error().get<core::atlas_errors::Database>()->operation, "prepare");
}

}  // namespace
}  // namespace tovik::atlas
