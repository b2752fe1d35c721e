#include "core/text_hash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovik::core {
namespace {

constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;

// a * base modulo 2^61 - 1, for a and base below the modulus: 2^61 is 1 modulo it, so the high
// part of the product folds onto the low part.
uint64_t times(uint64_t a, uint64_t base) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * base;
  const uint64_t folded = static_cast<uint64_t>(product & kModulus) + static_cast<uint64_t>(product >> 61);
  return folded >= kModulus ? folded - kModulus : folded;
}

uint64_t mixed(uint64_t x) noexcept {
  x += 0x9E3779B97F4A7C15;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
  return x ^ (x >> 31);
}

// Eight bytes from getrandom, which waits only until the system's pool is first filled. Should it
// fail for good (a kernel without it, a filter that refuses it), the clock, the process id and
// where this process's code and stack were placed stand in: not secret, but not a text's to choose.
uint64_t random_word() noexcept {
  uint64_t word = 0;
  for (;;) {
    const ssize_t got = getrandom(&word, sizeof word, 0);
    if (got == static_cast<ssize_t>(sizeof word)) return word;
    if (got < 0 && errno != EINTR) break;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t x = mixed(static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec));
  x = mixed(x ^ static_cast<uint64_t>(getpid()));
  x = mixed(x ^ reinterpret_cast<uintptr_t>(&word));
  return mixed(x ^ reinterpret_cast<uintptr_t>(&random_word));
}

}  // namespace

PrefixHashKey::PrefixHashKey(uint64_t base) noexcept : base_(base % kModulus) {}

const PrefixHashKey& PrefixHashKey::of_process() noexcept {
  static const PrefixHashKey key = drawn();
  return key;
}

// Bases 0 and 1 are left out: under them a text's hash is its last byte, or the sum of its bytes.
PrefixHashKey PrefixHashKey::drawn() noexcept { return PrefixHashKey(2 + random_word() % (kModulus - 3)); }

PrefixHash& PrefixHash::extend(std::string_view bytes) noexcept {
  const uint64_t base = key_.base_;
  for (const char c : bytes) {
    value_ = times(value_, base) + static_cast<unsigned char>(c) + 1;
    if (value_ >= kModulus) value_ -= kModulus;
  }
  length_ += bytes.size();
  return *this;
}

uint64_t text_hash(std::string_view text, const PrefixHashKey& key) noexcept { return PrefixHash(key).extend(text).value(); }

// The coefficients are the length plus one, then each piece of four bytes (the last one filled up
// with zero bytes) plus one: texts of different lengths differ in the first, texts of one length
// in some piece, and every coefficient lies below the modulus.
uint64_t table_hash(std::string_view text, const PrefixHashKey& key) noexcept {
  const auto step = [base = key.base_](uint64_t value, uint64_t coefficient) {
    value = times(value, base) + coefficient;
    return value >= kModulus ? value - kModulus : value;
  };
  uint64_t value = (static_cast<uint64_t>(text.size()) + 1) % kModulus;
  size_t at = 0;
  for (; at + 4 <= text.size(); at += 4) {
    uint32_t piece = 0;
    std::memcpy(&piece, text.data() + at, 4);
    value = step(value, uint64_t{piece} + 1);
  }
  if (at < text.size()) {
    uint32_t piece = 0;
    std::memcpy(&piece, text.data() + at, text.size() - at);
    value = step(value, uint64_t{piece} + 1);
  }
  return value;
}

}  // namespace tovik::core
