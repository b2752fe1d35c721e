// The blocked rules as a byte trie, so a name is judged in one walk down its characters.
// An exact rule blocks only the name equal to its pattern. A prefix rule whose pattern is a bare
// module name ("pickle", "crypt") blocks that module and the names below it ("pickle.loads"),
// not every name that merely starts with the same letters ("cryptography"); a prefix rule whose
// pattern holds a dot ("os.spawn") or is empty blocks every name beginning with it ("os.spawnl").
// A run of bytes with no branch and no rule is one edge, and nodes live in one vector and refer
// to each other by index: a pattern of any length costs a few nodes, and nothing is walked or
// freed recursively.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/policy.h"

namespace tovik::firewall {

class BlockedPatternTrie {
 public:
  /// Stores `rule` at the node its pattern spells; a later rule with the same pattern replaces
  /// the earlier one entirely.
  void insert(const BlockedPattern& rule);

  /// The rule that blocks `name`: one whose pattern equals the whole name, else the longest
  /// prefix rule that reaches it; none when the name is not blocked.
  const BlockedPattern* match(std::string_view name) const;

 private:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  struct Rule {
    BlockedPattern rule;
    /// Set for a prefix rule on a bare module name: it reaches further only across a ".".
    bool stops_at_module_boundary = false;
  };

  struct Node {
    /// The edge from the parent spells bytes [label_begin, label_begin + label_size) of the
    /// pattern of rule `label_rule`: every rule is kept, so the bytes are stored once.
    size_t label_rule = 0;
    size_t label_begin = 0;
    size_t label_size = 0;
    /// The rule whose pattern ends exactly here, or kNone.
    size_t rule = kNone;
    /// (first byte of the child's edge, child index), ascending by byte. Patterns and names
    /// are UTF-8, so walking bytes matches the same prefixes as walking characters.
    std::vector<std::pair<unsigned char, size_t>> children;
  };

  std::string_view label(const Node& node) const;
  /// The child of `node` whose edge starts with `byte`, or kNone.
  size_t child(size_t node, unsigned char byte) const;

  /// Node 0 is the root, which spells the empty pattern.
  std::vector<Node> nodes_{1};
  std::vector<Rule> rules_;
};

}  // namespace tovik::firewall
