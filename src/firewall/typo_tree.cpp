// Building and searching the typo tree. The walk order is laid out once all words are in, since
// keeping it up to date word by word moves most of it at every insertion.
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

TypoTree::TypoTree(std::span<const std::string_view> words) {
  std::vector<char32_t> decoded;
  for (std::string_view word : words) insert(word, decoded);
  lay_out_walk_order();
}

void TypoTree::insert(std::string_view word, std::vector<char32_t>& decoded) {
  if (word.empty()) return;
  core::decode_utf8_chars(word, decoded);
  // The characters join the pool only when the word is stored.
  const auto add = [&] {
    TypoTreeNode fresh;
    fresh.word = std::string(word);
    fresh.chars_begin = chars_.size();
    fresh.chars_size = decoded.size();
    fresh.char_mask = character_mask(decoded);
    chars_.insert(chars_.end(), decoded.begin(), decoded.end());
    longest_ = std::max(longest_, decoded.size());
    nodes_.push_back(std::move(fresh));
  };
  if (nodes_.empty()) {
    add();
    return;
  }
  const DistanceFrom from_word(decoded);
  size_t at = 0;
  while (true) {
    const uint64_t d = from_word.to(chars(nodes_[at]));
    if (d == 0) return;
    auto& children = nodes_[at].children;
    auto it = std::lower_bound(children.begin(), children.end(), d,
                               [](const auto& child, uint64_t dist) { return child.first < dist; });
    if (it != children.end() && it->first == d) {
      at = it->second;
      continue;
    }
    children.insert(it, {d, nodes_.size()});
    add();
    return;
  }
}

// Pushing the children in ascending order of edge pops the largest edge first.
void TypoTree::lay_out_walk_order() {
  order_.clear();
  order_.reserve(nodes_.size());
  if (nodes_.empty()) return;
  std::vector<size_t> stack{0};
  while (!stack.empty()) {
    const size_t index = stack.back();
    stack.pop_back();
    order_.push_back(index);
    for (const auto& [edge, child] : nodes_[index].children) stack.push_back(child);
  }
}

// The classic search walks the tree from the root, pruning each child whose edge lies outside
// [d - M, d + M] of its parent's distance d, and keeps the first word met at the smallest
// distance. Pruning only removes subtrees without any word within M (triangle inequality), and a
// walk never changes the relative order of the nodes it does visit, so the same answer is: the
// first word in walk order at the smallest distance within M. Scanning that order lets a word
// whose length or characters alone put it out of reach be skipped without computing its
// distance, which is most of them; the others are measured only as far as the reach, so a long
// query costs its length times the reach, not times the word's length.
std::optional<TypoMatch> TypoTree::search(std::string_view query, uint64_t max_distance) const {
  std::vector<char32_t> q;
  core::decode_utf8_chars(query, q);
  // A query longer than the longest word by more than the limit is out of every word's reach.
  if (q.size() > longest_ && q.size() - longest_ > max_distance) return std::nullopt;
  // Built for the first word that passes the cheap tests below, if any does.
  std::optional<DistanceFrom> from_query;
  const uint64_t q_mask = character_mask(q);
  std::optional<TypoMatch> best;
  uint64_t reach = max_distance;  // a word must come within this to be taken
  for (size_t index : order_) {
    const TypoTreeNode& node = nodes_[index];
    const size_t a = node.chars_size;
    const uint64_t length_gap = a > q.size() ? a - q.size() : q.size() - a;
    if (length_gap > reach) continue;
    const auto only_in_word = static_cast<uint64_t>(std::popcount(node.char_mask & ~q_mask));
    const auto only_in_query = static_cast<uint64_t>(std::popcount(q_mask & ~node.char_mask));
    if (std::max(only_in_word, only_in_query) > reach) continue;
    if (!from_query) from_query.emplace(q);
    const uint64_t d = from_query->within(chars(node), reach);
    if (d > reach) continue;
    best = TypoMatch{node.word, d};
    if (d == 0) break;
    reach = d - 1;  // later words must be strictly nearer
  }
  return best;
}

}  // namespace tovik::firewall
