// A Burkhard-Keller tree over edit distance: every word under the edge labelled d of a node lies
// at distance exactly d from that node's word, so a search for words within M of a query can
// skip every edge outside [d - M, d + M] (triangle inequality). Holds the allowed package names
// and the known misspellings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::firewall {

struct TypoTreeNode {
  std::string word;
  /// The word's characters, decoded once at insertion.
  std::vector<char32_t> chars;
  /// (edge distance, index of the child in the tree's node list), ascending by distance.
  std::vector<std::pair<uint64_t, size_t>> children;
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

  /// The nearest word within `max_distance` of `query`. Nodes are visited depth-first, among
  /// siblings the largest edge first; on equal distance the word visited first wins, and an
  /// exact match ends the search.
  std::optional<TypoMatch> search(std::string_view query, uint64_t max_distance) const;

 private:
  std::vector<TypoTreeNode> nodes_;
};

/// Adds `word` to `tree` (see TypoTree::insert).
inline void bk_tree_insert(TypoTree& tree, std::string_view word) { tree.insert(word); }

}  // namespace tovik::firewall
