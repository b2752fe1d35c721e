// Insertion and the pruned depth-first search of the typo tree. Nodes live in one vector and
// refer to children by index, so the tree is a single allocation that is cheap to walk.
#include "firewall/typo_tree.h"

#include <algorithm>

#include "firewall/edit_distance.h"
#include "firewall/unicode_text.h"

namespace tovik::firewall {

void TypoTree::insert(std::string_view word) {
  if (word.empty()) return;
  TypoTreeNode fresh;
  fresh.word = std::string(word);
  decode_scalars(word, fresh.chars);
  if (nodes_.empty()) {
    nodes_.push_back(std::move(fresh));
    return;
  }
  size_t at = 0;
  while (true) {
    const uint64_t d = levenshtein_distance(nodes_[at].chars, fresh.chars);
    if (d == 0) return;
    auto& children = nodes_[at].children;
    auto it = std::lower_bound(children.begin(), children.end(), d,
                               [](const auto& child, uint64_t dist) { return child.first < dist; });
    if (it != children.end() && it->first == d) {
      at = it->second;
      continue;
    }
    const size_t index = nodes_.size();
    children.insert(it, {d, index});
    nodes_.push_back(std::move(fresh));
    return;
  }
}

std::optional<TypoMatch> TypoTree::search(std::string_view query, uint64_t max_distance) const {
  if (nodes_.empty()) return std::nullopt;
  thread_local std::vector<char32_t> q;
  thread_local std::vector<size_t> stack;
  decode_scalars(query, q);
  stack.clear();
  stack.push_back(0);
  std::optional<TypoMatch> best;
  while (!stack.empty()) {
    const TypoTreeNode& node = nodes_[stack.back()];
    stack.pop_back();
    const uint64_t d = levenshtein_distance(node.chars, q);
    if (d <= max_distance && (!best || d < best->distance)) best = TypoMatch{node.word, d};
    if (d == 0) break;
    const uint64_t low = max_distance > d ? 0 : d - max_distance;
    const uint64_t high = d > UINT64_MAX - max_distance ? UINT64_MAX : d + max_distance;
    // Ascending pushes, so the largest edge is popped first.
    for (const auto& [edge, child] : node.children) {
      if (edge > high) break;
      if (edge >= low) stack.push_back(child);
    }
  }
  return best;
}

}  // namespace tovik::firewall
