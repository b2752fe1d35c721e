// Shape of the typo tree and the nearest-word search with its visiting order.
#include "firewall/typo_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/text.h"
#include "firewall/edit_distance.h"
#include "firewall/production_defaults.h"
#include "firewall/package_entry.h"

namespace tovik::firewall {
namespace {

/// The child of `node` under edge `distance`, or nullptr.
const TypoTreeNode* child(const TypoTree& tree, const TypoTreeNode& node, uint64_t distance) {
  for (const auto& [edge, index] : node.children)
    if (edge == distance) return &tree.nodes()[index];
  return nullptr;
}

TEST(TypoTree, WordsAtTheSameDistanceChainDownwards) {
  const TypoTree tree{"abc", "abd", "abe", "abd", "", "xyzw"};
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
  const TypoTree tree{"requests", "numpy", "pandas", "flask", "django", "fastapi", "httpx"};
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
  const TypoTree tree{"aa", "ab", "ba"};
  auto m = tree.search("bb", 2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->word, "ab");
  EXPECT_EQ(m->distance, 1u);
}

TEST(TypoTree, LargestEdgeIsVisitedFirstAmongSiblings) {
  // Root "aaaa"; "aaab" under edge 1, "aabb" under edge 2. The query "aab" is at distance 1 from
  // both children: the edge-2 child is popped first and keeps the tie, though inserted last.
  const TypoTree tree{"aaaa", "aaab", "aabb"};
  auto m = tree.search("aab", 2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->word, "aabb");
  EXPECT_EQ(m->distance, 1u);
}

/// The search as a plain pruned depth-first walk: pop the node pushed last, measure it, push the
/// children whose edge lies within [d - M, d + M] in ascending order, stop at distance 0.
std::optional<TypoMatch> walk_search(const TypoTree& tree, std::string_view query, uint64_t m) {
  if (tree.empty()) return std::nullopt;
  std::optional<TypoMatch> best;
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    const TypoTreeNode& node = tree.nodes()[stack.back()];
    stack.pop_back();
    const uint64_t d = levenshtein_distance(node.word, query);
    if (d <= m && (!best || d < best->distance)) best = TypoMatch{node.word, d};
    if (d == 0) break;
    for (const auto& [edge, child] : node.children)
      if (edge + m >= d && edge <= d + m) stack.push_back(child);
  }
  return best;
}

/// Node indices in depth-first order, largest edge first among siblings, straight from the links.
std::vector<size_t> walk(const TypoTree& tree) {
  std::vector<size_t> order;
  if (tree.empty()) return order;
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    const size_t index = stack.back();
    stack.pop_back();
    order.push_back(index);
    for (const auto& [edge, child] : tree.nodes()[index].children) stack.push_back(child);
  }
  return order;
}

TEST(TypoTree, SearchAgreesWithThePrunedWalk) {
  const Policy policy = production_default_policy();
  std::vector<std::string> names;
  for (const auto& entry : policy.allowed_packages) names.push_back(package_name_of_entry(entry));
  std::sort(names.begin(), names.end());
  for (const auto& t : policy.typo_detection.known_typos)
    for (const auto& typo : t.typos) names.push_back(typo);
  const std::vector<std::string_view> words(names.begin(), names.end());
  const TypoTree production(words);

  std::mt19937 rng(11);
  auto mutate = [&](std::string w) {
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = w.empty() ? 0 : rng() % (w.size() + 1);
      static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz_-.09AZ";
      const char c = kChars[rng() % kChars.size()];
      switch (rng() % 3) {
        case 0: w.insert(w.begin() + static_cast<long>(at), c); break;
        case 1: if (at < w.size()) w[at] = c; break;
        default: if (at < w.size()) w.erase(at, 1);
      }
    }
    return w;
  };
  ASSERT_EQ(production.walk_order(), walk(production));
  const auto& nodes = production.nodes();
  for (int round = 0; round < 4000; ++round) {
    const std::string query = mutate(nodes[rng() % nodes.size()].word);
    const uint64_t m = rng() % 4;
    const auto fast = production.search(query, m);
    const auto walked = walk_search(production, query, m);
    ASSERT_EQ(fast.has_value(), walked.has_value()) << query << " m=" << m;
    if (fast) {
      ASSERT_EQ(fast->word, walked->word) << query << " m=" << m;
      ASSERT_EQ(fast->distance, walked->distance) << query << " m=" << m;
    }
  }

  // Tiny alphabets make many ties, which is where the visiting order matters.
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> words;
    for (int w = 0; w < 40; ++w) {
      std::string word(1 + rng() % 5, 'a');
      for (char& c : word) c = static_cast<char>('a' + rng() % 3);
      words.push_back(word);
    }
    const std::vector<std::string_view> views(words.begin(), words.end());
    for (size_t count = 1; count <= views.size(); ++count) {
      const TypoTree part(std::span<const std::string_view>(views).first(count));
      ASSERT_EQ(part.walk_order(), walk(part)) << "after inserting " << views[count - 1];
    }
    const TypoTree tree(views);
    for (int q = 0; q < 20; ++q) {
      std::string query(rng() % 6, 'a');
      for (char& c : query) c = static_cast<char>('a' + rng() % 3);
      const uint64_t m = rng() % 3;
      const auto fast = tree.search(query, m);
      const auto walked = walk_search(tree, query, m);
      ASSERT_EQ(fast.has_value(), walked.has_value()) << query;
      if (fast) {
        ASSERT_EQ(fast->word, walked->word) << query << " m=" << m;
        ASSERT_EQ(fast->distance, walked->distance) << query << " m=" << m;
      }
    }
  }
}

TEST(TypoTree, LongWordsHangUnderTheirDistanceAndAreFoundAsByThePrunedWalk) {
  // Words on either side of the 64- and 128-character block ends, most made by a few edits of
  // another so they share long prefixes and suffixes: every edge must be the distance between
  // parent and child, and searches with long queries must agree with the plain walk.
  std::mt19937 rng(5);
  const char32_t alphabet[] = {U'a', U'b', U'_', U'\u00e9'};
  auto utf8 = [](const std::u32string& chars) {
    std::string text;
    for (char32_t c : chars) core::append_utf8(text, c);
    return text;
  };
  auto edit = [&](std::u32string w) {
    const size_t edits = 1 + rng() % 4;
    for (size_t e = 0; e < edits; ++e) {
      const size_t at = rng() % (w.size() + 1);
      const char32_t c = alphabet[rng() % 4];
      switch (rng() % 3) {
        case 0: w.insert(w.begin() + static_cast<long>(at), c); break;
        case 1: if (at < w.size()) w[at] = c; break;
        default: if (at < w.size()) w.erase(at, 1);
      }
    }
    return w;
  };
  std::vector<std::u32string> chars;
  for (size_t n : {5, 63, 64, 65, 127, 128, 129, 200}) {
    chars.emplace_back(n, U'a');
    for (char32_t& c : chars.back()) c = alphabet[rng() % 4];
    for (size_t copy = 0; copy < 6; ++copy) chars.push_back(edit(chars[chars.size() - 1 - rng() % (copy + 1)]));
  }
  std::shuffle(chars.begin(), chars.end(), rng);
  std::vector<std::string> words;
  for (const auto& w : chars) words.push_back(utf8(w));
  const std::vector<std::string_view> views(words.begin(), words.end());
  const TypoTree tree(views);
  for (const TypoTreeNode& node : tree.nodes())
    for (const auto& [edge, index] : node.children)
      ASSERT_EQ(edge, levenshtein_distance(node.word, tree.nodes()[index].word)) << node.word;

  for (int round = 0; round < 300; ++round) {
    const std::string query = utf8(edit(chars[rng() % chars.size()]));
    const uint64_t m = rng() % 8;
    const auto fast = tree.search(query, m);
    const auto walked = walk_search(tree, query, m);
    ASSERT_EQ(fast.has_value(), walked.has_value()) << query << " m=" << m;
    if (fast) {
      ASSERT_EQ(fast->word, walked->word) << query << " m=" << m;
      ASSERT_EQ(fast->distance, walked->distance) << query << " m=" << m;
    }
  }
}

TEST(TypoTree, QueryBeyondTheLongestWordByMoreThanTheLimitFindsNothing) {
  // The longest word padded by up to the limit can still be found; one character more cannot be
  // within reach of any word. Both agree with the plain walk.
  const TypoTree tree{"ab", "abcdefgh", "abcdefghij", "zz"};
  for (uint64_t m : {0u, 1u, 2u, 3u}) {
    for (size_t extra = 0; extra <= m + 1; ++extra) {
      const std::string query = "abcdefghij" + std::string(extra, 'x');
      const auto fast = tree.search(query, m);
      const auto walked = walk_search(tree, query, m);
      ASSERT_EQ(fast.has_value(), extra <= m) << query << " m=" << m;
      ASSERT_EQ(fast.has_value(), walked.has_value()) << query << " m=" << m;
      if (fast) {
        EXPECT_EQ(std::pair(fast->word, fast->distance), std::pair(walked->word, walked->distance)) << query;
      }
    }
  }
}

}  // namespace
}  // namespace tovik::firewall
