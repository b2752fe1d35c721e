// Insertion and search of the typo tree. Nodes live in one vector and refer to children by index;
// the walk order is kept up to date by each insertion, which knows where the new node falls.
#include "firewall/typo_tree.h"

#include <algorithm>
#include <bit>

#include "firewall/edit_distance.h"
#include "core/text.h"

namespace tovik::firewall {

uint64_t character_mask(std::span<const char32_t> chars) {
  uint64_t mask = 0;
  for (char32_t c : chars) {
    unsigned bit = 63;
    if (c >= U'a' && c <= U'z') {
      bit = c - U'a';
    } else if (c >= U'A' && c <= U'Z') {
      bit = 26 + (c - U'A');
    } else if (c >= U'0' && c <= U'9') {
      bit = 52 + (c - U'0');
    } else if (c == U'_') {
      bit = 62;
    }
    mask |= uint64_t{1} << bit;
  }
  return mask;
}

void TypoTree::insert(std::string_view word) {
  if (word.empty()) return;
  TypoTreeNode fresh;
  fresh.word = std::string(word);
  core::decode_utf8_chars(word, fresh.chars);
  fresh.char_mask = character_mask(fresh.chars);
  if (nodes_.empty()) {
    nodes_.push_back(std::move(fresh));
    order_.push_back(0);
    return;
  }
  // Walk down, tracking where the current node stands in the walk order: a child follows its
  // parent after every subtree of a larger edge.
  std::vector<size_t> path;
  size_t at = 0;
  size_t position = 0;
  while (true) {
    const uint64_t d = levenshtein_distance(nodes_[at].chars, fresh.chars);
    if (d == 0) return;
    path.push_back(at);
    auto& children = nodes_[at].children;
    auto it = std::lower_bound(children.begin(), children.end(), d,
                               [](const auto& child, uint64_t dist) { return child.first < dist; });
    const bool exists = it != children.end() && it->first == d;
    size_t before = position + 1;
    for (auto later = exists ? std::next(it) : it; later != children.end(); ++later) {
      before += nodes_[later->second].subtree_size;
    }
    position = before;
    if (exists) {
      at = it->second;
      continue;
    }
    const size_t index = nodes_.size();
    children.insert(it, {d, index});
    nodes_.push_back(std::move(fresh));
    for (size_t ancestor : path) ++nodes_[ancestor].subtree_size;
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(position), index);
    return;
  }
}

// The classic search walks the tree from the root, pruning each child whose edge lies outside
// [d - M, d + M] of its parent's distance d, and keeps the first word met at the smallest
// distance. Pruning only removes subtrees without any word within M (triangle inequality), and a
// walk never changes the relative order of the nodes it does visit, so the same answer is: the
// first word in walk order at the smallest distance within M. Scanning that order lets a word
// whose length or characters alone put it out of reach be skipped without computing its
// distance, which is most of them.
std::optional<TypoMatch> TypoTree::search(std::string_view query, uint64_t max_distance) const {
  std::vector<char32_t> q;
  core::decode_utf8_chars(query, q);
  const DistanceFrom from_query(q);
  const uint64_t q_mask = character_mask(q);
  std::optional<TypoMatch> best;
  uint64_t reach = max_distance;  // a word must come within this to be taken
  for (size_t index : order_) {
    const TypoTreeNode& node = nodes_[index];
    const size_t a = node.chars.size();
    const uint64_t length_gap = a > q.size() ? a - q.size() : q.size() - a;
    if (length_gap > reach) continue;
    const auto only_in_word = static_cast<uint64_t>(std::popcount(node.char_mask & ~q_mask));
    const auto only_in_query = static_cast<uint64_t>(std::popcount(q_mask & ~node.char_mask));
    if (std::max(only_in_word, only_in_query) > reach) continue;
    const uint64_t d = from_query.to(node.chars);
    if (d > reach) continue;
    best = TypoMatch{node.word, d};
    if (d == 0) break;
    reach = d - 1;  // later words must be strictly nearer
  }
  return best;
}

}  // namespace tovik::firewall
