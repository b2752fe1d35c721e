// The blocked-rule trie against a plain reading of its rules (a table of patterns, the whole name
// first, then its prefixes from the longest), on rule sets dense enough to split edges at every
// depth, and on a pattern far longer than any real module path.
#include "firewall/blocked_pattern_trie.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace tovik::firewall {
namespace {

const BlockedPattern* plain_match(const std::map<std::string, BlockedPattern, std::less<>>& rules, std::string_view name) {
  if (auto it = rules.find(name); it != rules.end()) return &it->second;
  for (size_t end = name.size(); end-- > 0;) {
    auto it = rules.find(name.substr(0, end));
    if (it == rules.end() || !it->second.is_prefix_match) continue;
    const std::string& pattern = it->second.pattern;
    const bool bare_module = !pattern.empty() && pattern.find('.') == std::string::npos;
    if (!bare_module || name[end] == '.') return &it->second;
  }
  return nullptr;
}

std::string random_text(std::mt19937& rng, size_t max_size) {
  static constexpr std::string_view kBytes = "ab.";
  std::string text(rng() % (max_size + 1), 'a');
  for (char& c : text) c = kBytes[rng() % kBytes.size()];
  return text;
}

TEST(BlockedPatternTrie, AgreesWithThePlainReadingOfItsRules) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    BlockedPatternTrie trie;
    std::map<std::string, BlockedPattern, std::less<>> rules;
    const int count = 1 + static_cast<int>(rng() % 25);
    for (int r = 0; r < count; ++r) {
      // Each rule has its own reason, so a replaced rule cannot pass for its successor.
      BlockedPattern rule{random_text(rng, 6), "rule " + std::to_string(r), Severity::High, {}, rng() % 2 == 0};
      trie.insert(rule);
      rules.insert_or_assign(rule.pattern, rule);
    }
    for (int q = 0; q < 60; ++q) {
      const std::string name = random_text(rng, 8);
      const BlockedPattern* expected = plain_match(rules, name);
      const BlockedPattern* got = trie.match(name);
      ASSERT_EQ(got != nullptr, expected != nullptr) << "'" << name << "' in round " << round;
      if (got) {
        ASSERT_EQ(got->pattern, expected->pattern) << "'" << name << "' in round " << round;
        ASSERT_EQ(got->reason, expected->reason) << "'" << name << "' in round " << round;
      }
    }
  }
}

TEST(BlockedPatternTrie, LongPatternsSplitAndMatchWithoutDeepStructures) {
  const std::string long_pattern(1'000'000, 'a');
  BlockedPatternTrie trie;
  trie.insert({long_pattern, "long", Severity::Low, {}, false});
  // Patterns ending inside the long edge and branching off it split it.
  trie.insert({long_pattern.substr(0, 500'000), "half", Severity::Low, {}, true});
  trie.insert({long_pattern.substr(0, 10) + "b", "branch", Severity::Low, {}, false});
  struct Case {
    std::string name;
    std::string_view reason;  // empty: not blocked
  };
  const Case cases[] = {
      {long_pattern, "long"},
      {long_pattern.substr(0, 500'000), "half"},
      {long_pattern.substr(0, 500'000) + ".x", "half"},
      {long_pattern.substr(0, 500'000) + "a", ""},  // a bare module name reaches only across a dot
      {long_pattern + "a", ""},
      {long_pattern.substr(0, 999'999), ""},
      {long_pattern.substr(0, 10) + "b", "branch"},
      {long_pattern.substr(0, 10), ""},
  };
  for (const Case& c : cases) {
    const BlockedPattern* got = trie.match(c.name);
    ASSERT_EQ(got != nullptr, !c.reason.empty()) << c.name.size() << " bytes";
    if (got) {
      EXPECT_EQ(got->reason, c.reason) << c.name.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace tovik::firewall
