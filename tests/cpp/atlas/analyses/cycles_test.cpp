// Import cycles: which cycles the depth-first search reports, in which order and rotation, the
// same answer on every call, and no stack exhaustion on long chains.
#include "atlas/analyses/cycles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "graph_fixtures.h"

namespace tovik::atlas::analyses {
namespace {

using testing::import_graph_of;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Cycles = std::vector<ImportCycle>;

// Each case is checked against its expected list and then against a second call on the same graph.
// In triangle_entered_at_a the search enters at a.py, walks to c.py and meets a.py still on the
// stack, so the cycle starts at a.py. In a_finished_file_closes_no_cycle, b.py is already finished
// from a.py before c.py reaches it, so that edge closes nothing.
TEST(CyclesTest, ReportsEachBackEdgeOnceFromTheFileItPointsTo) {
  struct Case {
    const char* name;
    Pairs imports;
    Cycles expected;
  };
  const Case cases[] = {
      {"no_imports", {}, {}},
      {"acyclic", {{"a.py", "b.py"}, {"b.py", "c.py"}, {"a.py", "c.py"}}, {}},
      {"mutual", {{"a.py", "b.py"}, {"b.py", "a.py"}}, {{"a.py", "b.py"}}},
      {"self_import", {{"a.py", "a.py"}}, {{"a.py"}}},
      {"triangle_entered_at_a", {{"a.py", "b.py"}, {"b.py", "c.py"}, {"c.py", "a.py"}}, {{"a.py", "b.py", "c.py"}}},
      {"cycle_below_the_entry_starts_at_the_back_edge_target",
       {{"main.py", "b.py"}, {"b.py", "c.py"}, {"c.py", "b.py"}}, {{"b.py", "c.py"}}},
      {"two_cycles_sharing_a_file",
       {{"a.py", "b.py"}, {"b.py", "a.py"}, {"b.py", "c.py"}, {"c.py", "b.py"}},
       {{"a.py", "b.py"}, {"b.py", "c.py"}}},
      {"a_finished_file_closes_no_cycle",
       {{"a.py", "b.py"}, {"a.py", "c.py"}, {"c.py", "b.py"}}, {}},
      {"separate_components_in_first_seen_order",
       {{"x.py", "y.py"}, {"y.py", "x.py"}, {"p.py", "q.py"}, {"q.py", "p.py"}},
       {{"x.py", "y.py"}, {"p.py", "q.py"}}},
  };
  for (const Case& c : cases) {
    const auto graph = import_graph_of(c.imports);
    EXPECT_EQ(find_import_cycles(graph), c.expected) << c.name;
    EXPECT_EQ(find_import_cycles(graph), find_import_cycles(graph)) << c.name;
  }
}

// The search written recursively, as the reference the explicit-stack form must match.
Cycles recursive_cycles(const ImportGraph& graph) {
  // Roots are taken in first-seen order over the edge list, importer before imported, which is
  // what puts separate components in first-seen order.
  std::vector<std::string> nodes;
  std::unordered_set<std::string> known;
  for (const ImportEdge& e : graph.edges) {
    for (const std::string& f : {e.source_file, e.target_file}) {
      if (known.insert(f).second) nodes.push_back(f);
    }
  }
  std::unordered_set<std::string> visited, on_stack;
  std::vector<std::string> path;
  Cycles cycles;
  // A back edge to a file still on the stack records the path from that file to the end; with
  // main.py -> b.py -> c.py -> b.py the path is main.py, b.py, c.py and the recorded slice is
  // b.py, c.py.
  std::function<void(const std::string&)> dfs = [&](const std::string& file) {
    visited.insert(file);
    on_stack.insert(file);
    path.push_back(file);
    if (auto it = graph.imports_by_file.find(file); it != graph.imports_by_file.end()) {
      for (const std::string& next : it->second) {
        if (!visited.contains(next)) {
          dfs(next);
        } else if (on_stack.contains(next)) {
          const auto start = std::find(path.begin(), path.end(), next);
          cycles.emplace_back(start, path.end());
        }
      }
    }
    // Leaving the stack only after all children means a later edge into this finished file,
    // visited but no longer on the stack, reports nothing.
    path.pop_back();
    on_stack.erase(file);
  };
  for (const std::string& n : nodes) {
    if (!visited.contains(n)) dfs(n);
  }
  return cycles;
}

TEST(CyclesTest, MatchesTheRecursiveSearchOnRandomGraphs) {
  // A fixed seed makes the 200 rounds the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Two to ten files and up to 24 edges, so self-imports and repeated pairs also occur.
    const int files = 2 + static_cast<int>(rng() % 9);
    const int edges = static_cast<int>(rng() % 25);
    Pairs pairs;
    for (int e = 0; e < edges; ++e) {
      pairs.emplace_back("f" + std::to_string(rng() % files) + ".py", "f" + std::to_string(rng() % files) + ".py");
    }
    // The stable sort groups the edges by importer while each importer's targets keep their drawn
    // order.
    std::ranges::stable_sort(pairs, [](const auto& x, const auto& y) { return x.first < y.first; });
    const auto graph = import_graph_of(pairs);
    ASSERT_EQ(find_import_cycles(graph), recursive_cycles(graph)) << "round " << round;
  }
}

TEST(CyclesTest, AVeryLongChainThatLoopsBackIsOneCycle) {
  constexpr int kFiles = 100000;
  Pairs pairs;
  // The modulo turns the last edge into m99999.py -> m0.py, so the depth-first walk from m0.py
  // holds all 100000 files on its path when it meets the back edge.
  for (int i = 0; i < kFiles; ++i) pairs.emplace_back("m" + std::to_string(i) + ".py", "m" + std::to_string((i + 1) % kFiles) + ".py");
  const Cycles cycles = find_import_cycles(import_graph_of(pairs));
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0].size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(cycles[0].front(), "m0.py");
  EXPECT_EQ(cycles[0].back(), "m99999.py");
}

}  // namespace
}  // namespace tovik::atlas::analyses
