// The allowed set: it holds each name once, and a name is held through itself or a leading part
// ending before a "." exactly when comparing every such part would say so, under the process's
// hash key and under a hash that is the same for every text (every lookup then meets every held
// name, and only comparing the text itself may decide).
#include "firewall/allowed_packages.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/colliding_hash.h"

namespace tovik::firewall {
namespace {

// Runs `check` with the set under the process's key, then with the set under a colliding hash.
template <typename Check>
void under_each_hash(Check check) {
  {
    SCOPED_TRACE("process key");
    check.template operator()<AllowedPackages>();
  }
  {
    SCOPED_TRACE("colliding hash");
    check.template operator()<BasicAllowedPackages<test_support::CollidingPrefixHash>>();
  }
}

TEST(AllowedPackages, HoldsEachNameOnce) {
  under_each_hash([]<typename Set>() {
    Set allowed;
    EXPECT_FALSE(allowed.holds_name_or_dotted_prefix(""));
    for (const char* name : {"xy", "a.b.c.d", "requests", "xy", "x"}) allowed.insert(name);
    EXPECT_EQ(allowed.size(), 4u);
    EXPECT_EQ(allowed.sorted_names(), (std::vector<std::string_view>{"a.b.c.d", "requests", "x", "xy"}));
    for (const char* name : {"xy", "x", "requests", "a.b.c.d", "xy.z"}) EXPECT_TRUE(allowed.holds_name_or_dotted_prefix(name)) << name;
    for (const char* name : {"y", "xyz", "request", "a.b.c", "a", "", ".x"}) EXPECT_FALSE(allowed.holds_name_or_dotted_prefix(name)) << name;
  });
}

// What the lookup must answer, by comparing every leading part that ends before a ".".
bool held_by_every_part(const std::set<std::string, std::less<>>& names, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.' && names.contains(name.substr(0, i))) return true;
  }
  return names.contains(name);
}

TEST(AllowedPackages, HoldsWhatComparingEveryDottedPartWould) {
  under_each_hash([]<typename Set>() {
    // Few letters and many dots, so that held names are often leading parts of other names at and
    // around dots, empty parts and the empty name included.
    std::mt19937_64 random(43);
    const auto random_name = [&](size_t longest) {
      std::string name;
      for (size_t n = random() % (longest + 1); n > 0; --n) name.push_back("ab.."[random() % 4]);
      return name;
    };
    for (int round = 0; round < 50; ++round) {
      Set allowed;
      std::set<std::string, std::less<>> names;
      for (int i = 0; i < 6; ++i) {
        const std::string name = random_name(round % 2 == 0 ? 6 : 14);
        allowed.insert(name);
        names.insert(name);
      }
      ASSERT_EQ(allowed.size(), names.size());
      for (int i = 0; i < 400; ++i) {
        const std::string name = random_name(20);
        ASSERT_EQ(allowed.holds_name_or_dotted_prefix(name), held_by_every_part(names, name)) << "'" << name << "'";
      }
    }
  });
}

TEST(AllowedPackages, LongHeldNameAndNameOfManyDots) {
  under_each_hash([]<typename Set>() {
    std::string dots;
    for (int i = 0; i < 100000; ++i) dots += "a.";
    Set allowed;
    allowed.insert(dots);  // 200,000 characters, a leading part of the names below but not before a "."
    allowed.insert("x");
    const struct {
      std::string name;
      bool held;
    } cases[] = {
        {dots + "b", false},       {dots, true},          {dots + ".b", true},  // "a.a.…a." then "."
        {dots.substr(0, 199999), false}, {"x." + dots, true}, {"y." + dots, false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed.holds_name_or_dotted_prefix(c.name), c.held) << c.name.size();
  });
}

}  // namespace
}  // namespace tovik::firewall
