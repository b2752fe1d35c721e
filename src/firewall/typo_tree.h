// A Burkhard-Keller tree over edit distance: every word under the edge labelled d of a node lies
// at distance exactly d from that node's word. Holds the allowed package names and the known
// misspellings. Its shape decides which of several equally near words a search prefers: the one
// met first in a depth-first walk that takes, among siblings, the largest edge first. Built
// once from all its words, so that walk order is laid out in one pass at the end; nodes live in
// one vector and refer to children by index, so nothing is walked or freed recursively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::firewall {

struct TypoTreeNode {
  std::string word;
  /// Where the word's characters, decoded once at insertion, lie in the tree's character pool.
  size_t chars_begin = 0;
  size_t chars_size = 0;
  /// Which kinds of character the word holds (see `character_mask`).
  uint64_t char_mask = 0;
  /// (edge distance, index of the child in the tree's node list), ascending by distance.
  std::vector<std::pair<uint64_t, size_t>> children;
};

struct TypoMatch {
  std::string_view word;
  uint64_t distance = 0;
};

class TypoTree {
 public:
  TypoTree() = default;
  /// Inserts `words` in their order: each goes under the first node on its path that has no
  /// child at its distance; an empty word or one already present is left out.
  explicit TypoTree(std::span<const std::string_view> words);
  TypoTree(std::initializer_list<std::string_view> words)
      : TypoTree(std::span<const std::string_view>(words.begin(), words.size())) {}

  bool empty() const { return nodes_.empty(); }
  size_t size() const { return nodes_.size(); }
  /// Node 0 is the root.
  const std::vector<TypoTreeNode>& nodes() const { return nodes_; }

  /// The nearest word within `max_distance` of `query`; among equally near words, the one that
  /// comes first in the walk order (see `walk_order`).
  std::optional<TypoMatch> search(std::string_view query, uint64_t max_distance) const;

  /// Node indices in the order of a depth-first walk from the root that visits, among the
  /// children of a node, the largest edge first.
  const std::vector<size_t>& walk_order() const { return order_; }

  /// The decoded characters of `node`'s word.
  std::span<const char32_t> chars(const TypoTreeNode& node) const {
    return std::span<const char32_t>(chars_).subspan(node.chars_begin, node.chars_size);
  }

 private:
  /// `decoded` is scratch space for the word's characters.
  void insert(std::string_view word, std::vector<char32_t>& decoded);
  void lay_out_walk_order();

  std::vector<TypoTreeNode> nodes_;
  /// Every word's characters end to end: one allocation instead of one per word.
  std::vector<char32_t> chars_;
  std::vector<size_t> order_;
  /// The number of characters of the longest word.
  size_t longest_ = 0;
};

/// A 64-bit summary of the characters in `chars`: one bit each for a-z, A-Z, 0-9 and "_", one
/// shared by every other character. Characters of one text whose bit the other lacks must each
/// be edited, so the larger of the two counts of such bits is a lower bound of the distance.
uint64_t character_mask(std::span<const char32_t> chars);

}  // namespace tovik::firewall
