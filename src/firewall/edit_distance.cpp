// Two-row dynamic programme; the rows live in a per-thread buffer because a typosquat search
// computes the distance once per visited tree word, for every undecided import name.
#include "firewall/edit_distance.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace tovik::firewall {

uint64_t levenshtein_distance(std::span<const char32_t> a, std::span<const char32_t> b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  thread_local std::vector<uint64_t> previous;
  thread_local std::vector<uint64_t> current;
  previous.resize(b.size() + 1);
  current.resize(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 0; i < a.size(); ++i) {
    current[0] = i + 1;
    for (size_t j = 0; j < b.size(); ++j) {
      const uint64_t substitution = previous[j] + (a[i] == b[j] ? 0 : 1);
      current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

DistanceFrom::DistanceFrom(std::span<const char32_t> fixed) : fixed_(fixed.begin(), fixed.end()) {
  bit_parallel_ = !fixed_.empty() && fixed_.size() <= 64;
  if (!bit_parallel_) return;
  for (size_t i = 0; i < fixed_.size(); ++i) {
    const char32_t c = fixed_[i];
    const uint64_t bit = uint64_t{1} << i;
    if (c < ascii_masks_.size()) {
      ascii_masks_[c] |= bit;
      continue;
    }
    auto it = std::find_if(other_masks_.begin(), other_masks_.end(), [c](const auto& e) { return e.first == c; });
    if (it == other_masks_.end()) {
      other_masks_.emplace_back(c, bit);
    } else {
      it->second |= bit;
    }
  }
}

uint64_t DistanceFrom::match_mask(char32_t c) const {
  if (c < ascii_masks_.size()) return ascii_masks_[c];
  for (const auto& [ch, mask] : other_masks_)
    if (ch == c) return mask;
  return 0;
}

uint64_t DistanceFrom::to(std::span<const char32_t> other) const {
  if (!bit_parallel_) return levenshtein_distance(std::span<const char32_t>(fixed_), other);
  // Column by column over `other`; Pv/Mv hold the +1/-1 vertical differences of the current
  // column, `score` tracks the bottom cell. Bits above the fixed text's length only ever receive
  // carries and shifts from below and are never read.
  const uint64_t last = uint64_t{1} << (fixed_.size() - 1);
  uint64_t pv = ~uint64_t{0};
  uint64_t mv = 0;
  uint64_t score = fixed_.size();
  for (char32_t c : other) {
    const uint64_t eq = match_mask(c);
    const uint64_t xv = eq | mv;
    const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    uint64_t ph = mv | ~(xh | pv);
    uint64_t mh = pv & xh;
    if (ph & last) {
      ++score;
    } else if (mh & last) {
      --score;
    }
    // The top row grows by one per column (the distance from the empty prefix).
    ph = (ph << 1) | 1;
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
  }
  return score;
}

uint64_t levenshtein_distance(std::string_view a, std::string_view b) {
  thread_local std::vector<char32_t> da;
  thread_local std::vector<char32_t> db;
  core::decode_utf8_chars(a, da);
  core::decode_utf8_chars(b, db);
  return levenshtein_distance(std::span<const char32_t>(da), std::span<const char32_t>(db));
}

}  // namespace tovik::firewall
