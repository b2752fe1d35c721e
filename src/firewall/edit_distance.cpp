// The row-by-row programme keeps its rows in a per-thread buffer because it runs once per popular
// package for every undecided import name. The bit-parallel form keeps, per block of 64 rows of
// the current column, Pv/Mv: the rows whose vertical difference to the row above is +1 / -1.
#include "firewall/edit_distance.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace tovik::firewall {
namespace {

constexpr size_t kBlockChars = 64;
constexpr size_t kAscii = 128;

/// Advances one block of rows by one column. `carry` enters as the horizontal difference (-1, 0
/// or +1) in the row just above the block and leaves as the one in the block's row `bottom`. A
/// -1 entering acts on the block's first row as a match would. Bits above the last row computed
/// only ever receive carries and shifts from below and are never read.
inline int advance_block(uint64_t& pv, uint64_t& mv, uint64_t eq, int carry, uint64_t bottom) {
  const uint64_t enters_minus = carry < 0 ? 1 : 0;
  const uint64_t enters_plus = carry > 0 ? 1 : 0;
  const uint64_t xv = eq | mv;
  eq |= enters_minus;
  const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
  uint64_t ph = mv | ~(xh | pv);
  uint64_t mh = pv & xh;
  const int leaves = (ph & bottom) ? 1 : ((mh & bottom) ? -1 : 0);
  ph = (ph << 1) | enters_plus;
  mh = (mh << 1) | enters_minus;
  pv = mh | ~(xv | ph);
  mv = ph & xv;
  return leaves;
}

/// The distance of `a` and `b` when it is at most `limit`, otherwise `limit + 1`, for a limit
/// below the longer length and lengths at most `limit` apart. Only the cells within `limit` of the
/// diagonal are computed: a path of edits that leaves that band has made more than `limit` edits
/// on the way, so the cells outside count as `limit + 1`, and a row whose every cell exceeds the
/// limit ends the work. Rows are kept by their offset from the diagonal, one slot per diagonal.
uint64_t banded_distance(std::span<const char32_t> a, std::span<const char32_t> b, uint64_t limit) {
  const size_t k = static_cast<size_t>(limit);
  const uint64_t over = limit + 1;
  const size_t width = 2 * k + 1;
  thread_local std::vector<uint64_t> previous;
  thread_local std::vector<uint64_t> current;
  // Slot t of row i holds column j = i + t - k.
  previous.assign(width, over);
  for (size_t j = 0; j <= std::min(b.size(), k); ++j) previous[k + j] = j;
  current.assign(width, over);
  for (size_t i = 1; i <= a.size(); ++i) {
    const size_t first = i > k ? i - k : 0;
    const size_t last = std::min(b.size(), i + k);
    uint64_t row_least = over;
    if (first == 0) current[k - i] = i;
    for (size_t j = std::max<size_t>(first, 1); j <= last; ++j) {
      const size_t t = j + k - i;
      uint64_t cell = previous[t] + (a[i - 1] == b[j - 1] ? 0 : 1);
      if (t + 1 < width) cell = std::min(cell, previous[t + 1] + 1);
      if (t > 0) cell = std::min(cell, current[t - 1] + 1);
      cell = std::min(cell, over);
      current[t] = cell;
      row_least = std::min(row_least, cell);
    }
    if (first == 0) row_least = std::min<uint64_t>(row_least, i);
    if (row_least > limit) return over;
    std::swap(previous, current);
    std::fill(current.begin(), current.end(), over);
  }
  return previous[b.size() + k - a.size()];
}

}  // namespace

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

DistanceFrom::DistanceFrom(std::span<const char32_t> fixed)
    : fixed_(fixed.begin(), fixed.end()), blocks_((fixed.size() + kBlockChars - 1) / kBlockChars) {
  if (blocks_ == 1) {
    for (size_t i = 0; i < fixed.size(); ++i) {
      const char32_t c = fixed[i];
      const uint64_t bit = uint64_t{1} << i;
      if (c < kAscii) {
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
    return;
  }
  if (std::any_of(fixed.begin(), fixed.end(), [](char32_t c) { return c < kAscii; })) {
    ascii_rows_.assign(kAscii * blocks_, 0);
  }
  block_begin_.reserve(blocks_ + 1);
  // The block's other characters with their positions, sorted, give each its entry.
  std::vector<std::pair<char32_t, uint32_t>> held;
  for (size_t b = 0; b < blocks_; ++b) {
    block_begin_.push_back(static_cast<uint32_t>(block_chars_.size()));
    held.clear();
    for (size_t i = b * kBlockChars; i < std::min(fixed.size(), (b + 1) * kBlockChars); ++i) {
      const uint64_t bit = uint64_t{1} << (i % kBlockChars);
      if (fixed[i] < kAscii) {
        ascii_rows_[fixed[i] * blocks_ + b] |= bit;
      } else {
        held.emplace_back(fixed[i], static_cast<uint32_t>(i % kBlockChars));
      }
    }
    std::sort(held.begin(), held.end());
    for (const auto& [c, i] : held) {
      if (block_chars_.size() == block_begin_.back() || block_chars_.back() != c) {
        block_chars_.push_back(c);
        block_masks_.push_back(0);
      }
      block_masks_.back() |= uint64_t{1} << i;
    }
  }
  block_begin_.push_back(static_cast<uint32_t>(block_chars_.size()));
}

uint64_t DistanceFrom::block_mask(size_t block, char32_t c) const {
  if (block >= blocks_) return 0;
  if (c < kAscii) return ascii_rows_.empty() ? 0 : ascii_rows_[c * blocks_ + block];
  const auto first = block_chars_.begin() + block_begin_[block];
  const auto last = block_chars_.begin() + block_begin_[block + 1];
  const auto it = std::lower_bound(first, last, c);
  return it != last && *it == c ? block_masks_[static_cast<size_t>(it - block_chars_.begin())] : 0;
}

DistanceFrom::Trimmed DistanceFrom::trimmed(std::span<const char32_t> other) const {
  const size_t shared = std::min(fixed_.size(), other.size());
  size_t prefix = 0;
  while (prefix < shared && fixed_[prefix] == other[prefix]) ++prefix;
  size_t suffix = 0;
  while (prefix + suffix < shared && fixed_[fixed_.size() - 1 - suffix] == other[other.size() - 1 - suffix]) ++suffix;
  return {prefix, fixed_.size() - prefix - suffix, other.subspan(prefix, other.size() - prefix - suffix)};
}

uint64_t DistanceFrom::to(std::span<const char32_t> other) const {
  const Trimmed t = trimmed(other);
  return bit_parallel(t.columns, t.prefix, t.rows);
}

// A cell of the band costs about a third of a block step, and the bit-parallel programme takes
// one block step per 64 rows and column: the band is taken when its width is at most three cells
// per block of rows, and never within one block, whose programme needs no lookups per block.
uint64_t DistanceFrom::within(std::span<const char32_t> other, uint64_t limit) const {
  const Trimmed t = trimmed(other);
  const size_t longer = std::max(t.rows, t.columns.size());
  const size_t gap = longer - std::min(t.rows, t.columns.size());
  if (gap > limit) return limit + 1;  // every alignment inserts or deletes that many
  const size_t row_blocks = (t.rows + kBlockChars - 1) / kBlockChars;
  if (limit >= longer || row_blocks < 2 || 2 * limit + 1 > 3 * row_blocks) {
    return bit_parallel(t.columns, t.prefix, t.rows);
  }
  return banded_distance(std::span<const char32_t>(fixed_).subspan(t.prefix, t.rows), t.columns, limit);
}

// Rows are the fixed text's characters between the shared prefix and suffix, columns the other
// text's; the fixed text's bits are read shifted down past the prefix.
uint64_t DistanceFrom::bit_parallel(std::span<const char32_t> columns, size_t prefix, size_t rows) const {
  if (rows == 0 || columns.empty()) return rows + columns.size();
  if (blocks_ > 1) return across_blocks(columns, prefix, rows);

  const uint64_t bottom = uint64_t{1} << (rows - 1);
  uint64_t pv = ~uint64_t{0};
  uint64_t mv = 0;
  uint64_t score = rows;
  for (char32_t c : columns) {
    // The top row grows by one per column (the distance from the empty prefix).
    score += static_cast<uint64_t>(advance_block(pv, mv, match_mask(c) >> prefix, 1, bottom));
  }
  return score;
}

uint64_t DistanceFrom::across_blocks(std::span<const char32_t> columns, size_t prefix, size_t rows) const {
  const size_t row_blocks = (rows + kBlockChars - 1) / kBlockChars;
  thread_local std::vector<uint64_t> pv;
  thread_local std::vector<uint64_t> mv;
  pv.assign(row_blocks, ~uint64_t{0});
  mv.assign(row_blocks, 0);
  const uint64_t inner_bottom = uint64_t{1} << (kBlockChars - 1);
  const uint64_t last_bottom = uint64_t{1} << ((rows - 1) % kBlockChars);
  const size_t last = row_blocks - 1;
  uint64_t score = rows;
  // Row block b covers the fixed text's characters from prefix + 64 b on: bits of the text's
  // blocks q and q + 1, shifted down by the prefix's remainder. Each text block is looked up
  // once per column and serves two row blocks.
  const size_t shift = prefix % kBlockChars;
  const size_t first_block = prefix / kBlockChars;
  for (char32_t c : columns) {
    uint64_t low = block_mask(first_block, c);
    int carry = 1;
    for (size_t b = 0; b <= last; ++b) {
      uint64_t eq = low;
      if (shift != 0) {
        const uint64_t high = block_mask(first_block + b + 1, c);
        eq = (low >> shift) | (high << (kBlockChars - shift));
        low = high;
      } else if (b < last) {
        low = block_mask(first_block + b + 1, c);
      }
      if (b < last) {
        carry = advance_block(pv[b], mv[b], eq, carry, inner_bottom);
      } else {
        score += static_cast<uint64_t>(advance_block(pv[last], mv[last], eq, carry, last_bottom));
      }
    }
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
