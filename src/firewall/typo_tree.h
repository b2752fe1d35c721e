// A Burkhard-Keller tree over edit distance: every word under the edge labelled d of a node lies
// at distance exactly d from that node's word. Holds the allowed package names and the known
// misspellings. Its shape decides which of several equally near words a search prefers: the one
// met first in a depth-first walk that takes, among siblings, the largest edge first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::firewall {

struct TypoTreeNode {
  std::string word;
  /// The word's characters, decoded once at insertion.
  std::vector<char32_t> chars;
  /// Which kinds of character the word holds (see `character_mask`).
  uint64_t char_mask = 0;
  /// (edge distance, index of the child in the tree's node list), ascending by distance.
  std::vector<std::pair<uint64_t, size_t>> children;
  /// Nodes in this subtree, this one included.
  size_t subtree_size = 1;
};

struct TypoMatch {
  std::string_view word;
  uint64_t distance = 0;
};

class TypoTree {
 public:
  bool empty() const { return nodes_.empty(); }
  size_t size() const { return nodes_.size(); }
  /// Node 0 is the root.
  const std::vector<TypoTreeNode>& nodes() const { return nodes_; }

  /// Adds `word` unless it is empty or already present; it goes under the first node on the
  /// path that has no child at its distance.
  void insert(std::string_view word);

  /// The nearest word within `max_distance` of `query`; among equally near words, the one that
  /// comes first in the walk order (see `walk_order`).
  std::optional<TypoMatch> search(std::string_view query, uint64_t max_distance) const;

  /// Node indices in the order of a depth-first walk from the root that visits, among the
  /// children of a node, the largest edge first.
  const std::vector<size_t>& walk_order() const { return order_; }

 private:
  std::vector<TypoTreeNode> nodes_;
  std::vector<size_t> order_;
};

/// A 64-bit summary of the characters in `chars`: one bit each for a-z, A-Z, 0-9 and "_", one
/// shared by every other character. Characters of one text whose bit the other lacks must each
/// be edited, so the larger of the two counts of such bits is a lower bound of the distance.
uint64_t character_mask(std::span<const char32_t> chars);

/// Adds `word` to `tree` (see TypoTree::insert).
inline void bk_tree_insert(TypoTree& tree, std::string_view word) { tree.insert(word); }

}  // namespace tovik::firewall
