// Edit distance in characters and the popular-package similarity check.
#include "firewall/typosquat.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "firewall/edit_distance.h"

namespace tovik::firewall {
namespace {

TEST(EditDistance, CountsCharacterEdits) {
  struct Case {
    std::string_view a, b;
    uint64_t distance;
  };
  const Case cases[] = {
      {"", "abc", 3}, {"abc", "", 3},          {"", "", 0},           {"kitten", "sitting", 3},
      {"ab", "ba", 2}, {"\u00e9", "e", 1},     {"flask", "flask", 0}, {"na\u00efve", "naive", 1},
      {"pandas", "pandsa", 2}, {"requests", "reqeusts", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levenshtein_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(levenshtein_distance(c.b, c.a), c.distance) << "symmetric: " << c.a << " / " << c.b;
  }
}

TEST(EditDistance, BitParallelAgreesWithTheRowByRowProgramme) {
  // Small alphabets (many repeats) with characters beyond ASCII, across the 64-character edge
  // where the bit-parallel form hands over to the plain one.
  const std::vector<char32_t> alphabet{U'a', U'b', U'c', U'.', U'\u00e9', U'\u4e2d', U'\U0001F600'};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<size_t> length(0, 70);
  for (int round = 0; round < 3000; ++round) {
    std::vector<char32_t> fixed(length(rng)), other(length(rng) / (round % 3 + 1));
    for (auto& c : fixed) c = alphabet[pick(rng) % (round % 2 ? alphabet.size() : 2)];
    for (auto& c : other) c = alphabet[pick(rng) % (round % 2 ? alphabet.size() : 2)];
    const DistanceFrom from(fixed);
    ASSERT_EQ(from.to(other), levenshtein_distance(std::span<const char32_t>(fixed), std::span<const char32_t>(other)))
        << "round " << round << ", lengths " << fixed.size() << " and " << other.size();
  }
}

TEST(Typosquat, PopularPackageCheck) {
  struct Case {
    std::string_view name;
    std::string_view intended;  // empty: not a typosquat
    double similarity;
  };
  const Case cases[] = {
      {"numpi", "numpy", 0.8},
      {"nump", "numpy", 0.8},
      {"requsts", "requests", 0.875},
      {"Requestss", "requests", 1.0 - 1.0 / 9.0},
      {"Flask", "", 0.0},
      {"pandsa", "", 0.0},
      {"torch", "", 0.0},
      {"pytorch", "", 0.0},
      {".requests", "", 0.0},
      {"requests.adapters", "", 0.0},
      {"", "", 0.0},
      {"numpy", "", 0.0},
      // Lower-casing reaches beyond ASCII, and the length divides in bytes: 1 - 1/7, not 1 - 1/6.
      {"PANDA\u0160", "pandas", 1.0 - 1.0 / 7.0},
  };
  for (const Case& c : cases) {
    const TyposquatCheck r = detect_typosquat(c.name);
    EXPECT_EQ(r.is_typosquat, !c.intended.empty()) << c.name;
    EXPECT_EQ(r.intended_package, c.intended) << c.name;
    EXPECT_DOUBLE_EQ(r.similarity, c.similarity) << c.name;
  }
}

}  // namespace
}  // namespace tovik::firewall
