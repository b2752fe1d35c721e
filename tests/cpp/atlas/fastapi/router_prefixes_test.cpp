// The routers' prefixes: the parent lookup answers the holder of the longest held proper byte
// prefix (ties to the smaller name, the empty prefix never) as comparing every held prefix would,
// while prefixes are still being added, under the process's hash key and under a hash that is the
// same for every text (every held length is then a candidate, and only the whole prefix decides).
#include "atlas/fastapi/router_prefixes.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "support/colliding_hash.h"

namespace tovik::atlas::fastapi {
namespace {

// Runs `check` with the prefixes under the process's key, then under a colliding hash.
template <typename Check>
void under_each_hash(Check check) {
  {
    SCOPED_TRACE("process key");
    check.template operator()<RouterPrefixes>();
  }
  {
    SCOPED_TRACE("colliding hash");
    check.template operator()<BasicRouterPrefixes<test_support::CollidingPrefixHash>>();
  }
}

// Held prefix -> smallest holder, and the parent found by comparing `prefix` with each of them.
using Held = std::map<std::string, std::string>;

std::string parent_by_comparing_all(const Held& held, const std::string& prefix) {
  std::string parent;
  size_t longest = 0;
  for (const auto& [q, holder] : held) {
    if (!q.empty() && q.size() < prefix.size() && prefix.starts_with(q) && q.size() > longest) {
      longest = q.size();
      parent = holder;
    }
  }
  return parent;
}

template <typename Prefixes>
std::string parent_of(const Prefixes& prefixes, const std::string& prefix) {
  const std::string* parent = prefixes.parent_by_prefix(prefix);
  return parent != nullptr ? *parent : std::string();
}

TEST(RouterPrefixes, ParentIsTheLongestHeldPrefixAsComparingEveryOneWould) {
  under_each_hash([]<typename Prefixes>() {
    // Prefixes of few letters, so that many are byte prefixes of one another at many lengths and
    // several routers hold the same one; lookups between the adds, as the includes phase makes them.
    std::mt19937 random(11);
    const auto random_prefix = [&](size_t longest) {
      std::string prefix;
      for (size_t n = random() % (longest + 1); n > 0; --n) prefix.push_back("/ab"[random() % 3]);
      return prefix;
    };
    for (int round = 0; round < 50; ++round) {
      Prefixes prefixes;
      Held held;
      for (int i = 0; i < 30; ++i) {
        const std::string prefix = random_prefix(10);
        const std::string name = "r" + std::to_string(random() % 20);
        prefixes.add(prefix, name);
        auto [it, inserted] = held.try_emplace(prefix, name);
        if (!inserted && name < it->second) it->second = name;
        for (int j = 0; j < 10; ++j) {
          const std::string query = random_prefix(12);
          ASSERT_EQ(parent_of(prefixes, query), parent_by_comparing_all(held, query)) << round << " '" << query << "'";
        }
      }
      for (const auto& [prefix, holder] : held) {
        EXPECT_EQ(parent_of(prefixes, prefix), parent_by_comparing_all(held, prefix)) << round << " '" << prefix << "'";
      }
    }
  });
}

TEST(RouterPrefixes, LongPrefixFindsTheLongestHeldPrefixOfIt) {
  under_each_hash([]<typename Prefixes>() {
    const std::string deep = "/" + std::string(200000, 'a');
    const std::string half = deep.substr(0, 100000);
    Prefixes prefixes;
    prefixes.add(deep, "deep");
    prefixes.add(half, "half");
    prefixes.add(half + "b", "near");
    prefixes.add("/a", "top");
    prefixes.add("", "root");
    const struct {
      std::string prefix;
      std::string parent;
    } cases[] = {
        {deep, "half"}, {deep + "b", "deep"}, {half + "b", "half"}, {half, "top"}, {"/a", ""}, {"/ab", "top"}, {"/b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_of(prefixes, c.prefix), c.parent) << c.prefix.size();
  });
}

}  // namespace
}  // namespace tovik::atlas::fastapi
