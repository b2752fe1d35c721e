#include "core/text_hash.h"

namespace tovik::core {
namespace {

constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;
constexpr uint64_t kBase = 0x1F3D5B79A2C4E6F1 % kModulus;

// a * kBase modulo 2^61 - 1, for a below the modulus: 2^61 is 1 modulo it, so the high part of
// the product folds onto the low part.
uint64_t times_base(uint64_t a) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * kBase;
  const uint64_t folded = static_cast<uint64_t>(product & kModulus) + static_cast<uint64_t>(product >> 61);
  return folded >= kModulus ? folded - kModulus : folded;
}

}  // namespace

PrefixHash& PrefixHash::extend(std::string_view bytes) noexcept {
  // Each byte counts as its value plus one, so that a run of zero bytes still changes the hash.
  for (const char c : bytes) {
    value_ = times_base(value_) + static_cast<unsigned char>(c) + 1;
    if (value_ >= kModulus) value_ -= kModulus;
  }
  length_ += bytes.size();
  return *this;
}

uint64_t PrefixHash::fingerprint() const noexcept {
  return value_ ^ (static_cast<uint64_t>(length_) * 0x9E3779B97F4A7C15);
}

uint64_t text_fingerprint(std::string_view text) noexcept { return PrefixHash().extend(text).fingerprint(); }

}  // namespace tovik::core
