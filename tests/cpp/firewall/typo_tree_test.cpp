// Shape of the typo tree and the nearest-word search with its visiting order.
#include "firewall/typo_tree.h"

#include <gtest/gtest.h>

namespace tovik::firewall {
namespace {

/// The child of `node` under edge `distance`, or nullptr.
const TypoTreeNode* child(const TypoTree& tree, const TypoTreeNode& node, uint64_t distance) {
  for (const auto& [edge, index] : node.children)
    if (edge == distance) return &tree.nodes()[index];
  return nullptr;
}

TEST(TypoTree, WordsAtTheSameDistanceChainDownwards) {
  TypoTree tree;
  for (std::string_view w : {"abc", "abd", "abe", "abd", "", "xyzw"}) bk_tree_insert(tree, w);
  ASSERT_EQ(tree.size(), 4u);  // duplicate and empty word not stored
  const TypoTreeNode& root = tree.nodes()[0];
  EXPECT_EQ(root.word, "abc");
  const TypoTreeNode* abd = child(tree, root, 1);
  ASSERT_NE(abd, nullptr);
  EXPECT_EQ(abd->word, "abd");
  const TypoTreeNode* abe = child(tree, *abd, 1);
  ASSERT_NE(abe, nullptr);
  EXPECT_EQ(abe->word, "abe");
  const TypoTreeNode* far = child(tree, root, 4);
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->word, "xyzw");
}

TEST(TypoTree, SearchFindsTheNearestWordWithinTheLimit) {
  TypoTree tree;
  for (std::string_view w : {"requests", "numpy", "pandas", "flask", "django", "fastapi", "httpx"}) tree.insert(w);
  struct Case {
    std::string_view query;
    uint64_t limit;
    std::optional<std::string_view> word;
    uint64_t distance;
  };
  const Case cases[] = {
      {"flask", 2, "flask", 0},   {"flsk", 2, "flask", 1},   {"nunpy", 2, "numpy", 1},
      {"reqests", 1, "requests", 1}, {"zzzzzz", 2, std::nullopt, 0}, {"flsk", 0, std::nullopt, 0},
      {"pandsa", 1, std::nullopt, 0}, {"pandsa", 2, "pandas", 2},
  };
  for (const Case& c : cases) {
    auto m = tree.search(c.query, c.limit);
    ASSERT_EQ(m.has_value(), c.word.has_value()) << c.query;
    if (!m) continue;
    EXPECT_EQ(m->word, *c.word) << c.query;
    EXPECT_EQ(m->distance, c.distance) << c.query;
  }
  EXPECT_FALSE(TypoTree{}.search("flask", 2).has_value());
}

TEST(TypoTree, EqualDistanceKeepsTheWordVisitedFirst) {
  // "aa" is the root; "ab" and "ba" both hang under edge 1 as a chain ("ba" under "ab" at 2).
  // For the query "bb" every word is at distance 1 or 2: the root ("aa", 2) is seen first, then
  // "ab" at 1 becomes best; "ba", also at 1, comes later and does not replace it.
  TypoTree tree;
  for (std::string_view w : {"aa", "ab", "ba"}) tree.insert(w);
  auto m = tree.search("bb", 2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->word, "ab");
  EXPECT_EQ(m->distance, 1u);
}

TEST(TypoTree, LargestEdgeIsVisitedFirstAmongSiblings) {
  // Root "aaaa"; "aaab" under edge 1, "aabb" under edge 2. The query "aab" is at distance 1 from
  // both children: the edge-2 child is popped first and keeps the tie, though inserted last.
  TypoTree tree;
  for (std::string_view w : {"aaaa", "aaab", "aabb"}) tree.insert(w);
  auto m = tree.search("aab", 2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->word, "aabb");
  EXPECT_EQ(m->distance, 1u);
}

}  // namespace
}  // namespace tovik::firewall
