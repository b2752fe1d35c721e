// Hashing of text. `PrefixHash` is a polynomial over the bytes modulo the prime 2^61 - 1,
// computed a piece at a time: extending it by the pieces of a text in order gives the hash of the
// whole text, so the hashes of every leading part of a text (each dotted prefix of a module name,
// each byte prefix of a URL path) come from one pass over it. Containers keyed by text use
// `TextHasher`, the standard library's string hash, which reads several bytes at a step and so
// costs less for a whole text than the byte-by-byte polynomial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tovik::core {

class PrefixHash {
 public:
  /// Hashes `bytes` as if they followed the bytes hashed so far.
  PrefixHash& extend(std::string_view bytes) noexcept;

  /// The hash of the bytes so far; 0 for none.
  uint64_t value() const noexcept { return value_; }
  /// How many bytes have been hashed.
  size_t length() const noexcept { return length_; }
  /// The hash and the length mixed into one key, for tables of hashes of texts of several lengths.
  uint64_t fingerprint() const noexcept;

 private:
  uint64_t value_ = 0;
  size_t length_ = 0;
};

/// The fingerprint of `text` as a whole: that of a `PrefixHash` extended by it.
uint64_t text_fingerprint(std::string_view text) noexcept;

/// The hash for unordered containers keyed by text, transparent so that a string_view is looked
/// up without a copy.
struct TextHasher {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using TextSet = std::unordered_set<std::string, TextHasher, std::equal_to<>>;
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHasher, std::equal_to<>>;

}  // namespace tovik::core
