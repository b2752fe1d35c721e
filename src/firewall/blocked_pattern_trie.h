// The blocked rules as a character trie, so a name is judged in one walk down its characters.
// An exact rule blocks only the name equal to its pattern. A prefix rule whose pattern is a bare
// module name ("pickle", "crypt") blocks that module and the names below it ("pickle.loads"),
// not every name that merely starts with the same letters ("cryptography"); a prefix rule whose
// pattern holds a dot ("os.spawn") or is empty blocks every name beginning with it ("os.spawnl").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "firewall/policy.h"

namespace tovik::firewall {

struct TrieNode {
  /// The rule whose pattern ends exactly here; absent on pure path nodes.
  std::optional<BlockedPattern> pattern;
  bool is_prefix_match = false;
  /// Set for a prefix rule on a bare module name: it reaches further only across a ".".
  bool stops_at_module_boundary = false;
  /// (next byte, child), ascending by byte. Patterns and names are UTF-8, so walking bytes
  /// matches the same prefixes as walking characters.
  std::vector<std::pair<unsigned char, std::unique_ptr<TrieNode>>> children;

  const TrieNode* child(unsigned char byte) const;
};

class BlockedPatternTrie {
 public:
  /// Stores `rule` at the node its pattern spells; a later rule with the same pattern replaces
  /// the earlier one entirely.
  void insert(const BlockedPattern& rule);

  /// The rule that blocks `name`: one whose pattern equals the whole name, else the longest
  /// prefix rule that reaches it; none when the name is not blocked.
  const BlockedPattern* match(std::string_view name) const;

 private:
  TrieNode root_;
};

}  // namespace tovik::firewall
