// The text hashes: a prefix hash extended piece by piece equals the hash of the whole, every
// leading part's hash is the whole hash of that part, its arithmetic modulo 2^61 - 1 is that of a
// plain remainder, and containers find a text stored as a string by a view of other bytes.
#include "core/text_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace tovik::core {
namespace {

std::string random_bytes(std::mt19937_64& random, size_t length) {
  std::string text(length, '\0');
  for (char& c : text) c = static_cast<char>(random() & 0xFF);
  return text;
}

TEST(TextHash, PiecesAndLeadingPartsAgreeWithTheWhole) {
  std::mt19937_64 random(43);
  for (int round = 0; round < 200; ++round) {
    const std::string text = random_bytes(random, random() % 300);
    // Cut into pieces at random places, empty pieces included.
    PrefixHash pieces;
    for (size_t at = 0; at < text.size();) {
      const size_t length = std::min<size_t>(random() % 7, text.size() - at);
      pieces.extend(std::string_view(text).substr(at, length));
      at += length;
    }
    pieces.extend("");
    EXPECT_EQ(pieces.value(), PrefixHash().extend(text).value());
    EXPECT_EQ(pieces.length(), text.size());
    EXPECT_EQ(pieces.fingerprint(), text_fingerprint(text));
    // Byte by byte, each step is the hash of the text so far.
    PrefixHash bytes;
    for (size_t i = 0; i < text.size(); ++i) {
      ASSERT_EQ(bytes.fingerprint(), text_fingerprint(text.substr(0, i))) << i;
      bytes.extend(text.substr(i, 1));
    }
  }
}

// value' = (value * base + byte + 1) mod (2^61 - 1), worked out by a 128-bit remainder; long texts
// of high bytes carry the value close to the modulus, where a wrong fold shows.
TEST(TextHash, MatchesAPlainRemainder) {
  constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;
  constexpr uint64_t kBase = 0x1F3D5B79A2C4E6F1 % kModulus;
  std::mt19937_64 random(7);
  for (const std::string& text : {random_bytes(random, 5000), std::string(5000, '\xFF'), std::string(64, '\0')}) {
    uint64_t expected = 0;
    for (const char c : text) {
      expected = static_cast<uint64_t>((static_cast<unsigned __int128>(expected) * kBase + static_cast<unsigned char>(c) + 1) %
                                       kModulus);
    }
    EXPECT_EQ(PrefixHash().extend(text).value(), expected);
  }
}

TEST(TextHash, NearTextsDiffer) {
  // Zero bytes count, so runs of them of different lengths differ from one another and from
  // the empty text; so do swapped bytes and bytes that differ only in their top bit.
  const std::vector<std::string> texts = {
      "", std::string(1, '\0'), std::string(2, '\0'), std::string(3, '\0'), "a", "b", "ab", "ba", "a.b", "a.b.",
      "\x7F", "\xFF", "requests", "requestz", "/api", "/api/", "/apj",
  };
  std::set<uint64_t> values;
  std::set<uint64_t> fingerprints;
  for (const std::string& text : texts) {
    values.insert(PrefixHash().extend(text).value());
    fingerprints.insert(text_fingerprint(text));
  }
  EXPECT_EQ(values.size(), texts.size());
  EXPECT_EQ(fingerprints.size(), texts.size());
  EXPECT_EQ(PrefixHash().value(), 0u);
}

TEST(TextHash, ContainersFindTextsByView) {
  const std::string stored = "urllib.parse.quote";
  const std::string_view view = std::string_view(stored).substr(0, 12);  // "urllib.parse", not ended by a NUL
  EXPECT_EQ(TextHasher{}(view), TextHasher{}(std::string("urllib.parse")));
  TextSet set = {"urllib.parse", "urllib"};
  EXPECT_TRUE(set.contains(view));
  EXPECT_FALSE(set.contains(view.substr(0, 7)));
  TextMap<int> map = {{"urllib.parse", 1}};
  ASSERT_NE(map.find(view), map.end());
  EXPECT_EQ(map.find(view)->second, 1);
}

}  // namespace
}  // namespace tovik::core
