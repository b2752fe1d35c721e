// Trie insertion and the single walk that finds the deciding rule.
#include "firewall/blocked_pattern_trie.h"

#include <algorithm>

namespace tovik::firewall {

const TrieNode* TrieNode::child(unsigned char byte) const {
  auto it = std::lower_bound(children.begin(), children.end(), byte,
                             [](const auto& entry, unsigned char b) { return entry.first < b; });
  return it != children.end() && it->first == byte ? it->second.get() : nullptr;
}

void BlockedPatternTrie::insert(const BlockedPattern& rule) {
  TrieNode* node = &root_;
  for (char c : rule.pattern) {
    const auto byte = static_cast<unsigned char>(c);
    auto it = std::lower_bound(node->children.begin(), node->children.end(), byte,
                               [](const auto& entry, unsigned char b) { return entry.first < b; });
    if (it == node->children.end() || it->first != byte) it = node->children.emplace(it, byte, std::make_unique<TrieNode>());
    node = it->second.get();
  }
  node->pattern = rule;
  node->is_prefix_match = rule.is_prefix_match;
  node->stops_at_module_boundary =
      rule.is_prefix_match && !rule.pattern.empty() && rule.pattern.find('.') == std::string::npos;
}

const BlockedPattern* BlockedPatternTrie::match(std::string_view name) const {
  const TrieNode* node = &root_;
  const TrieNode* best_prefix = nullptr;
  for (char c : name) {
    // A prefix rule ending here covers the rest of the name if it reaches across this byte.
    if (node->pattern && node->is_prefix_match && (!node->stops_at_module_boundary || c == '.')) best_prefix = node;
    node = node->child(static_cast<unsigned char>(c));
    if (node == nullptr) return best_prefix ? &*best_prefix->pattern : nullptr;
  }
  if (node->pattern) return &*node->pattern;
  return best_prefix ? &*best_prefix->pattern : nullptr;
}

}  // namespace tovik::firewall
