// The text hashes: a prefix hash extended piece by piece equals the hash of the whole, every
// leading part's hash is the whole hash of that part, its arithmetic modulo 2^61 - 1 is that of a
// plain remainder for any base, the process's key is drawn and kept, and another process draws
// another, near texts differ in tables too, and containers find a text stored as a string by a
// view of other bytes.
#include "core/text_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tovik::core {
namespace {

constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;

std::string random_bytes(std::mt19937_64& random, size_t length) {
  std::string text(length, '\0');
  for (char& c : text) c = static_cast<char>(random() & 0xFF);
  return text;
}

// The process's key, a fresh key and a fixed one.
std::vector<PrefixHashKey> keys() {
  return {PrefixHashKey::of_process(), PrefixHashKey::drawn(), PrefixHashKey(0x1F3D5B79A2C4E6F1)};
}

// The base of `key`, read off the hash of two zero bytes: (1 * base + 1) modulo 2^61 - 1.
uint64_t base_of(const PrefixHashKey& key) { return (text_hash(std::string(2, '\0'), key) + kModulus - 1) % kModulus; }

TEST(TextHash, PiecesAndLeadingPartsAgreeWithTheWhole) {
  std::mt19937_64 random(43);
  for (const PrefixHashKey& key : keys()) {
    for (int round = 0; round < 100; ++round) {
      const std::string text = random_bytes(random, random() % 300);
      // Cut into pieces at random places, empty pieces included.
      PrefixHash pieces(key);
      for (size_t at = 0; at < text.size();) {
        const size_t length = std::min<size_t>(random() % 7, text.size() - at);
        pieces.extend(std::string_view(text).substr(at, length));
        at += length;
      }
      pieces.extend("");
      EXPECT_EQ(pieces.value(), text_hash(text, key));
      EXPECT_EQ(pieces.length(), text.size());
      // Byte by byte, each step is the hash of the text so far.
      PrefixHash bytes(key);
      for (size_t i = 0; i < text.size(); ++i) {
        ASSERT_EQ(bytes.value(), text_hash(text.substr(0, i), key)) << i;
        bytes.extend(text.substr(i, 1));
      }
    }
  }
}

// value' = (value * base + byte + 1) mod (2^61 - 1), worked out by a 128-bit remainder; long texts
// of high bytes carry the value close to the modulus, where a wrong fold shows, and so does the
// largest base.
TEST(TextHash, MatchesAPlainRemainder) {
  std::mt19937_64 random(7);
  const std::vector<std::string> texts = {random_bytes(random, 5000), std::string(5000, '\xFF'), std::string(64, '\0')};
  std::vector<PrefixHashKey> bases = keys();
  bases.insert(bases.end(), {PrefixHashKey(2), PrefixHashKey(kModulus - 1)});
  for (const PrefixHashKey& key : bases) {
    const uint64_t base = base_of(key);
    ASSERT_GE(base, 2u);
    ASSERT_LT(base, kModulus);
    for (const std::string& text : texts) {
      uint64_t expected = 0;
      for (const char c : text) {
        expected = static_cast<uint64_t>(
            (static_cast<unsigned __int128>(expected) * base + static_cast<unsigned char>(c) + 1) % kModulus);
      }
      EXPECT_EQ(text_hash(text, key), expected) << base;
    }
  }
  // The base read off is the one given, the largest included.
  EXPECT_EQ(base_of(PrefixHashKey(2)), 2u);
  EXPECT_EQ(base_of(PrefixHashKey(kModulus - 1)), kModulus - 1);
  EXPECT_EQ(base_of(PrefixHashKey(0x1F3D5B79A2C4E6F1)), 0x1F3D5B79A2C4E6F1u);
}

TEST(TextHash, NearTextsDiffer) {
  // Zero bytes count, so runs of them of different lengths differ from one another and from
  // the empty text; so do swapped bytes and bytes that differ only in their top bit.
  const std::vector<std::string> texts = {
      "", std::string(1, '\0'), std::string(2, '\0'), std::string(3, '\0'), "a", "b", "ab", "ba", "a.b", "a.b.",
      "\x7F", "\xFF", "requests", "requestz", "/api", "/api/", "/apj",
  };
  for (const PrefixHashKey& key : keys()) {
    std::set<uint64_t> hashes;
    for (const std::string& text : texts) hashes.insert(text_hash(text, key));
    EXPECT_EQ(hashes.size(), texts.size()) << base_of(key);
    EXPECT_EQ(PrefixHash(key).value(), 0u);
  }
}

TEST(TextHash, NearTextsDifferInTables) {
  // Around the pieces of four bytes: runs of zero bytes, a last piece of one to four bytes, and
  // texts that differ in one byte of the first or the last piece.
  std::vector<std::string> texts = {"", "abcd", "abcde", "abce", "bbcd", "abcdabcd", "abcdabce", "abcdabc"};
  for (size_t n = 1; n <= 9; ++n) texts.emplace_back(n, '\0');
  for (const PrefixHashKey& key : keys()) {
    std::set<uint64_t> hashes;
    for (const std::string& text : texts) hashes.insert(table_hash(text, key));
    EXPECT_EQ(hashes.size(), texts.size()) << base_of(key);
  }
}

// The process keeps one key; a drawn key is a new one, so texts chosen to collide under one base
// do not under the next: "\x01\x00" and "\x00\x03" hash alike under the base 3 only.
TEST(TextHash, EachProcessDrawsItsOwnKey) {
  EXPECT_EQ(&PrefixHashKey::of_process(), &PrefixHashKey::of_process());
  std::set<uint64_t> bases = {base_of(PrefixHashKey::of_process())};
  for (int i = 0; i < 8; ++i) bases.insert(base_of(PrefixHashKey::drawn()));
  EXPECT_EQ(bases.size(), 9u);
  const std::string a("\x01\x00", 2);
  const std::string b("\x00\x03", 2);
  EXPECT_EQ(text_hash(a, PrefixHashKey(3)), text_hash(b, PrefixHashKey(3)));
  EXPECT_NE(text_hash(a), text_hash(b));
  EXPECT_NE(text_hash(a, PrefixHashKey(4)), text_hash(b, PrefixHashKey(4)));
  // The same for tables, whose pieces are four bytes: "\0\0\0\0\x03\0\0\0" and "\x01\0\0\0\0\0\0\0".
  const std::string c("\0\0\0\0\x03\0\0\0", 8);
  const std::string d("\x01\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(table_hash(c, PrefixHashKey(3)), table_hash(d, PrefixHashKey(3)));
  EXPECT_NE(table_hash(c), table_hash(d));
  EXPECT_EQ(TextHasher{}(c), table_hash(c));
}

// What `text_hash_child` prints: its process's hashes of a fixed text, whole, for tables and for
// containers.
std::string hashes_of_process() {
  const std::string text = "requests.adapters";
  return std::to_string(text_hash(text)) + " " + std::to_string(table_hash(text)) + " " +
         std::to_string(TextHasher{}(text)) + "\n";
}

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// A key kept from one process to the next (a constant, or one drawn from a seed that does not
// change) would let texts chosen once collide in every process: two child processes and this one
// each hash alike only under the same key.
TEST(TextHash, EveryProcessDrawsAnotherKey) {
  const std::string command = std::string("'") + TOVIK_TEXT_HASH_CHILD + "'";
  const std::string first = output_of(command);
  const std::string second = output_of(command);
  const std::string own = hashes_of_process();
  ASSERT_EQ(std::count(first.begin(), first.end(), ' '), 2) << first;
  ASSERT_EQ(std::count(second.begin(), second.end(), ' '), 2) << second;
  EXPECT_NE(first, second);
  EXPECT_NE(first, own);
  EXPECT_NE(second, own);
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
