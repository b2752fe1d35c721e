// The literal is found by its first and last bytes together: sixteen candidate starts are tested
// by two compares, and only a start where both bytes match is compared in full, so text without
// the pair is passed over at the speed of loading it. Line breaks are counted in byte lanes that
// are summed before any lane can overflow.
#include "atlas/spans/byte_search.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovik::atlas::spans {

size_t LiteralFinder::find(std::string_view text, size_t from) const {
  const size_t m = needle_.size();
  const size_t n = text.size();
  if (from > n || n - from < m) return std::string_view::npos;
  const char* base = text.data();
  size_t pos = from;
#if defined(__SSE2__)
  if (m >= 2) {
    const __m128i first = _mm_set1_epi8(needle_.front());
    const __m128i last = _mm_set1_epi8(needle_.back());
    // The sixteen starts pos..pos+15 read up to byte pos + 15 + (m - 1).
    while (n - pos >= 16 + m - 1) {
      const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos));
      const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + m - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, last))));
      while (mask != 0) {
        const size_t at = pos + static_cast<size_t>(__builtin_ctz(mask));
        if (std::memcmp(base + at + 1, needle_.data() + 1, m - 2) == 0) return at;
        mask &= mask - 1;
      }
      pos += 16;
    }
  }
#endif
  const void* found = ::memmem(base + pos, n - pos, needle_.data(), m);
  return found ? static_cast<size_t>(static_cast<const char*>(found) - base) : std::string_view::npos;
}

uint64_t count_newlines(const char* begin, const char* end) {
  uint64_t total = 0;
  const char* p = begin;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    // Each byte lane counts at most 255 line breaks before the lanes are summed.
    const size_t blocks = std::min<size_t>(static_cast<size_t>(end - p) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (size_t i = 0; i < blocks; ++i, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    total += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  return total + static_cast<uint64_t>(std::count(p, end, '\n'));
}

}  // namespace tovik::atlas::spans
