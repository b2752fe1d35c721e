// Dependents and dependencies: the bounded breadth-first walks over the import graph, their order,
// their depth limit and exact matching of file texts.
#include "atlas/analyses/dependents.h"

#include <gtest/gtest.h>

#include "graph_fixtures.h"

namespace tovik::atlas::analyses {
namespace {

using testing::import_graph_of;
using Files = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A straight chain of length - 1 imports, m0.py -> m1.py and so on; a length below 2 gives no
// pairs.
Pairs chain(int length) {
  Pairs pairs;
  for (int i = 0; i + 1 < length; ++i) pairs.emplace_back("m" + std::to_string(i) + ".py", "m" + std::to_string(i + 1) + ".py");
  return pairs;
}

// Dependents come from transitive_importers and dependencies from transitive_imports. In the
// diamond, a.py imports c.py before b.py, so both sit at depth one in that order and d.py follows
// once at depth two.
TEST(DependentsTest, WalksInBothDirections) {
  struct Case {
    const char* name;
    Pairs imports;
    std::string file;
    Files dependents;
    Files dependencies;
  };
  const Case cases[] = {
      {"chain_nearest_first", {{"a.py", "b.py"}, {"b.py", "c.py"}}, "c.py", {"b.py", "a.py"}, {}},
      {"chain_from_the_top", {{"a.py", "b.py"}, {"b.py", "c.py"}}, "a.py", {}, {"b.py", "c.py"}},
      {"diamond_lists_each_file_once_in_first_seen_order",
       {{"a.py", "c.py"}, {"a.py", "b.py"}, {"b.py", "d.py"}, {"c.py", "d.py"}},
       "a.py", {}, {"c.py", "b.py", "d.py"}},
      {"mutual_imports_never_return_the_start", {{"a.py", "b.py"}, {"b.py", "a.py"}}, "a.py", {"b.py"}, {"b.py"}},
      {"self_import_is_not_its_own_dependent", {{"a.py", "a.py"}}, "a.py", {}, {}},
      {"texts_are_compared_exactly", {{"a.py", "b.py"}}, "./b.py", {}, {}},
      {"unknown_file", {{"a.py", "b.py"}}, "z.py", {}, {}},
      {"empty_graph", {}, "a.py", {}, {}},
      {"repeated_import_statements_count_once", {{"a.py", "b.py"}, {"a.py", "b.py"}}, "b.py", {"a.py"}, {}},
  };
  for (const Case& c : cases) {
    const auto graph = import_graph_of(c.imports);
    EXPECT_EQ(transitive_importers(graph, c.file), c.dependents) << c.name;
    EXPECT_EQ(transitive_imports(graph, c.file), c.dependencies) << c.name;
  }
}

// m11.py is eleven steps from m0.py, one past the limit, so each walk stops short of the far end;
// the importers list counts down because the nearest importer comes first.
TEST(DependentsTest, TenImportStepsAreFollowedAndNoMore) {
  const auto graph = import_graph_of(chain(12));  // m0.py -> m1.py -> ... -> m11.py
  Files first_ten;
  for (int i = 1; i <= 10; ++i) first_ten.push_back("m" + std::to_string(i) + ".py");
  EXPECT_EQ(transitive_imports(graph, "m0.py"), first_ten);
  Files last_ten;
  for (int i = 10; i >= 1; --i) last_ten.push_back("m" + std::to_string(i) + ".py");
  EXPECT_EQ(transitive_importers(graph, "m11.py"), last_ten);
}

TEST(DependentsTest, ALoopBackDoesNotRepeatFilesOrStopTheWalkEarly) {
  // a -> b -> c -> a, and c -> d: d is three steps from a and still reported once.
  const auto graph = import_graph_of({{"a.py", "b.py"}, {"b.py", "c.py"}, {"c.py", "a.py"}, {"c.py", "d.py"}});
  // Breadth first: b.py at one step, c.py at two, d.py at three; the edge c.py -> a.py leads back
  // to the start and adds nothing.
  EXPECT_EQ(transitive_imports(graph, "a.py"), (Files{"b.py", "c.py", "d.py"}));
  // Reversed: c.py imports a.py directly and b.py imports c.py; a.py importing b.py closes the
  // loop on the start and is not listed.
  EXPECT_EQ(transitive_importers(graph, "a.py"), (Files{"c.py", "b.py"}));
}

}  // namespace
}  // namespace tovik::atlas::analyses
