// Hashing of text. `PrefixHash` is a polynomial over the bytes modulo the prime 2^61 - 1,
// computed a piece at a time: extending it by the pieces of a text in order gives the hash of the
// whole text, so the hashes of every leading part of a text (each dotted prefix of a module name,
// each byte prefix of a URL path) come from one pass over it.
//
// The polynomial's base is its key. Each process draws its own once, at random, so that no text
// can be chosen to share a hash with another: two different texts of at most L bytes hash alike
// under at most L of the 2^61 - 1 bases. A table keyed by these hashes therefore costs what its
// size says, whatever texts a policy or a project holds. Tests may pass a key of their own.
//
// Containers keyed by text use `TextHasher`: the same kind of polynomial under the process's key,
// over the text's length and then its bytes four at a time, which costs less for a whole text
// than the byte-by-byte one. The standard library's string hash has a fixed key, and texts that
// share its hash can be made at will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tovik::core {

class PrefixHashKey {
 public:
  /// The key with the base `base` modulo 2^61 - 1.
  explicit PrefixHashKey(uint64_t base) noexcept;

  /// The key of this process: drawn once, at first use, from the system's random source.
  static const PrefixHashKey& of_process() noexcept;
  /// A fresh key drawn from the system's random source (a base from 2 to 2^61 - 2).
  static PrefixHashKey drawn() noexcept;

 private:
  friend class PrefixHash;
  friend uint64_t table_hash(std::string_view text, const PrefixHashKey& key) noexcept;
  uint64_t base_;
};

class PrefixHash {
 public:
  explicit PrefixHash(const PrefixHashKey& key = PrefixHashKey::of_process()) noexcept : key_(key) {}

  /// Hashes `bytes` as if they followed the bytes hashed so far.
  PrefixHash& extend(std::string_view bytes) noexcept;

  /// The hash of the bytes so far: 0 for none. Each byte counts as its value plus one, so texts
  /// of different lengths are different polynomials too, and differ as any two texts do.
  uint64_t value() const noexcept { return value_; }
  /// How many bytes have been hashed.
  size_t length() const noexcept { return length_; }

 private:
  PrefixHashKey key_;
  uint64_t value_ = 0;
  size_t length_ = 0;
};

/// The hash of `text` as a whole: that of a `PrefixHash` under `key` extended by it.
uint64_t text_hash(std::string_view text, const PrefixHashKey& key = PrefixHashKey::of_process()) noexcept;

/// The hash of `text` for tables of whole texts, under `key`. Two different texts of at most L
/// bytes hash alike under at most L / 4 + 1 bases.
uint64_t table_hash(std::string_view text, const PrefixHashKey& key = PrefixHashKey::of_process()) noexcept;

/// The hash for unordered containers keyed by text, transparent so that a string_view is looked
/// up without a copy.
struct TextHasher {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return table_hash(text); }
};

using TextSet = std::unordered_set<std::string, TextHasher, std::equal_to<>>;
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHasher, std::equal_to<>>;

}  // namespace tovik::core
