// Trie insertion, which splits an edge where a new pattern branches off or ends inside it, and
// the single walk that finds the deciding rule.
#include "firewall/blocked_pattern_trie.h"

#include <algorithm>

namespace tovik::firewall {
namespace {

/// The first child entry whose byte is not below `byte`.
template <typename Children>
auto by_byte(Children& children, unsigned char byte) {
  return std::lower_bound(children.begin(), children.end(), byte,
                          [](const auto& entry, unsigned char b) { return entry.first < b; });
}

}  // namespace

std::string_view BlockedPatternTrie::label(const Node& node) const {
  return std::string_view(rules_[node.label_rule].rule.pattern).substr(node.label_begin, node.label_size);
}

size_t BlockedPatternTrie::child(size_t node, unsigned char byte) const {
  const auto& children = nodes_[node].children;
  const auto it = by_byte(children, byte);
  return it != children.end() && it->first == byte ? it->second : kNone;
}

void BlockedPatternTrie::insert(const BlockedPattern& rule) {
  const std::string_view pattern = rule.pattern;
  size_t node = 0;
  size_t depth = 0;  // bytes of the pattern spelled by the path to `node`
  while (depth < pattern.size()) {
    const auto byte = static_cast<unsigned char>(pattern[depth]);
    auto it = by_byte(nodes_[node].children, byte);
    if (it == nodes_[node].children.end() || it->first != byte) {
      // The rest of the pattern becomes one new edge, spelled by the rule about to be stored.
      const size_t leaf = nodes_.size();
      nodes_[node].children.emplace(it, byte, leaf);
      nodes_.push_back(Node{rules_.size(), depth, pattern.size() - depth, kNone, {}});
      node = leaf;
      depth = pattern.size();
      break;
    }
    const size_t next = it->second;
    const std::string_view edge = label(nodes_[next]);
    const std::string_view rest = pattern.substr(depth);
    const size_t common = static_cast<size_t>(
        std::mismatch(edge.begin(), edge.end(), rest.begin(), rest.end()).first - edge.begin());
    if (common < edge.size()) {
      // The pattern branches off or ends inside the edge: a new node takes the shared bytes and
      // the old child hangs below it with the remainder.
      const size_t middle = nodes_.size();
      it->second = middle;
      Node& below = nodes_[next];
      Node split{below.label_rule, below.label_begin, common, kNone,
                 {{static_cast<unsigned char>(edge[common]), next}}};
      below.label_begin += common;
      below.label_size -= common;
      nodes_.push_back(std::move(split));
      node = middle;
    } else {
      node = next;
    }
    depth += common;
  }
  Rule stored{rule, rule.is_prefix_match && !rule.pattern.empty() && rule.pattern.find('.') == std::string::npos};
  if (nodes_[node].rule != kNone) {
    rules_[nodes_[node].rule] = std::move(stored);
  } else {
    nodes_[node].rule = rules_.size();
    rules_.push_back(std::move(stored));
  }
}

const BlockedPattern* BlockedPatternTrie::match(std::string_view name) const {
  const Rule* best_prefix = nullptr;
  size_t node = 0;
  size_t depth = 0;  // bytes of the name spelled by the path to `node`
  while (depth < name.size()) {
    // A prefix rule ending here covers the rest of the name if it reaches across the next byte.
    if (const size_t r = nodes_[node].rule; r != kNone) {
      const Rule& here = rules_[r];
      if (here.rule.is_prefix_match && (!here.stops_at_module_boundary || name[depth] == '.')) best_prefix = &here;
    }
    const size_t next = child(node, static_cast<unsigned char>(name[depth]));
    if (next == kNone) break;
    // No rule ends inside an edge, so a name that leaves the edge or ends within it is decided
    // by the prefix rules above.
    const std::string_view edge = label(nodes_[next]);
    if (!name.substr(depth).starts_with(edge)) break;
    node = next;
    depth += edge.size();
  }
  if (depth == name.size() && nodes_[node].rule != kNone) return &rules_[nodes_[node].rule].rule;
  return best_prefix ? &best_prefix->rule : nullptr;
}

}  // namespace tovik::firewall
