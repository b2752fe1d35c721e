// Edit distance in characters: the row-by-row programme, the blocked bit-parallel form the
// typo tree measures with, and the distance up to a limit, checked against a full table computed here.
#include "firewall/edit_distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tovik::firewall {
namespace {

/// The textbook full table, as independent of the code under test as it gets.
uint64_t table_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::vector<uint64_t>> d(a.size() + 1, std::vector<uint64_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
  return d[a.size()][b.size()];
}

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
  // Small alphabets (many repeats) with characters beyond ASCII, short texts on both sides of
  // the first block's end.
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

TEST(EditDistance, BlocksAgreeWithTheFullTableAroundBlockEdges) {
  // Lengths on either side of one and two block ends, with short ones mixed in; pairs drawn
  // afresh are far apart, pairs made by a few edits of one another keep most of the carries
  // between blocks at 0 or -1, and long runs of one character make long carry chains.
  const size_t lengths[] = {0, 1, 7, 63, 64, 65, 127, 128, 129, 200};
  const std::vector<char32_t> alphabet{U'a', U'b', U'_', U'\u00e9', U'\u4e2d', U'\U0001F600', U'z', U'0'};
  std::mt19937 rng(29);
  auto draw = [&](size_t n, size_t letters) {
    std::vector<char32_t> text(n);
    for (auto& c : text) c = alphabet[rng() % letters];
    return text;
  };
  auto edit = [&](std::vector<char32_t> text, size_t letters) {
    const size_t edits = rng() % 6;
    for (size_t e = 0; e < edits; ++e) {
      const size_t at = rng() % (text.size() + 1);
      const char32_t c = alphabet[rng() % letters];
      switch (rng() % 3) {
        case 0: text.insert(text.begin() + static_cast<long>(at), c); break;
        case 1: if (at < text.size()) text[at] = c; break;
        default: if (at < text.size()) text.erase(text.begin() + static_cast<long>(at));
      }
    }
    return text;
  };
  for (size_t n : lengths) {
    for (size_t m : lengths) {
      for (int round = 0; round < 12; ++round) {
        const size_t letters = round % 3 == 0 ? 1 : (round % 3 == 1 ? 2 : alphabet.size());
        const std::vector<char32_t> fixed = draw(n, letters);
        const std::vector<char32_t> other = round % 2 ? edit(fixed, letters) : draw(m, letters);
        const DistanceFrom from(fixed);
        ASSERT_EQ(from.to(other), table_distance(fixed, other))
            << "lengths " << fixed.size() << " and " << other.size() << ", round " << round;
        ASSERT_EQ(DistanceFrom(other).to(fixed), table_distance(fixed, other))
            << "swapped, lengths " << fixed.size() << " and " << other.size() << ", round " << round;
      }
    }
  }
}

TEST(EditDistance, BlocksOfManyDistinctCharactersAgreeWithTheFullTable) {
  // Each block keeps its own characters: texts whose blocks hold up to 64 distinct characters,
  // ASCII and beyond, the same character in several blocks, and a shared prefix of a length
  // that is no multiple of 64, so that each row block reads bits from two text blocks.
  std::mt19937 rng(41);
  std::vector<char32_t> alphabet;
  for (char32_t c = U'!'; c < U'\x7f'; ++c) alphabet.push_back(c);
  for (char32_t c = U'\u4e00'; c < U'\u4e00' + 300; ++c) alphabet.push_back(c);
  for (char32_t c = U'\U00020000'; c < U'\U00020000' + 100; ++c) alphabet.push_back(c);
  for (int round = 0; round < 60; ++round) {
    const size_t letters = round % 2 ? alphabet.size() : 70;
    std::vector<char32_t> fixed(65 + rng() % 400);
    for (auto& c : fixed) c = alphabet[rng() % letters];
    std::vector<char32_t> other(fixed.begin(), fixed.begin() + static_cast<long>(rng() % fixed.size()));
    for (size_t n = rng() % 300; n > 0; --n) other.push_back(alphabet[rng() % letters]);
    ASSERT_EQ(DistanceFrom(fixed).to(other), table_distance(fixed, other)) << "round " << round;
    ASSERT_EQ(DistanceFrom(other).to(fixed), table_distance(fixed, other)) << "swapped, round " << round;
  }
}

// Up to a limit the distance is exact; beyond it, any number above the limit. Pairs a few edits
// apart (the first and last characters among the places edited) and pairs drawn afresh, from one
// to several blocks long, with limits from 0 to past the band's use: each pair is measured under
// every limit, so the band, the bit-parallel programme and the early end of a row all answer.
TEST(EditDistance, WithinALimitIsExactUpToItAndAboveItBeyond) {
  const std::vector<char32_t> alphabet{U'a', U'b', U'.', U'\u00e9', U'\u4e2d', U'\U0001F600', U'z', U'0'};
  std::mt19937 rng(17);
  auto draw = [&](size_t n, size_t letters) {
    std::vector<char32_t> text(n);
    for (auto& c : text) c = alphabet[rng() % letters];
    return text;
  };
  auto edit = [&](std::vector<char32_t> text, size_t letters) {
    for (size_t e = rng() % 9; e > 0; --e) {
      const size_t at = e == 1 ? 0 : (e == 2 ? text.size() : rng() % (text.size() + 1));
      const char32_t c = alphabet[rng() % letters];
      switch (rng() % 3) {
        case 0: text.insert(text.begin() + static_cast<long>(at), c); break;
        case 1: if (at < text.size()) text[at] = c; else if (!text.empty()) text.back() = c; break;
        default: if (at < text.size()) text.erase(text.begin() + static_cast<long>(at)); else if (!text.empty()) text.pop_back();
      }
    }
    return text;
  };
  size_t measured = 0;
  size_t beyond = 0;
  for (int round = 0; round < 400; ++round) {
    const size_t letters = round % 4 == 0 ? 2 : alphabet.size();
    const size_t n = round % 5 == 0 ? rng() % 64 : 65 + rng() % 260;
    const std::vector<char32_t> fixed = draw(n, letters);
    const std::vector<char32_t> other = round % 3 == 0 ? draw(n + rng() % 5, letters) : edit(fixed, letters);
    const uint64_t exact = table_distance(fixed, other);
    const DistanceFrom from(fixed);
    for (uint64_t limit : {0, 1, 2, 3, 4, 5, 7, 10, 14, 20, 1000}) {
      const uint64_t got = from.within(other, limit);
      if (exact <= limit) {
        ASSERT_EQ(got, exact) << "round " << round << ", limit " << limit;
        ++measured;
      } else {
        ASSERT_GT(got, limit) << "round " << round << ", exact " << exact;
        ++beyond;
      }
    }
    ASSERT_EQ(from.within(other, UINT64_MAX), exact) << "round " << round;
  }
  // Both answers were given many times over.
  EXPECT_GT(measured, 1000u);
  EXPECT_GT(beyond, 1000u);
}

}  // namespace
}  // namespace tovik::firewall
