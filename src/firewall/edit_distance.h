// Levenshtein distance over Unicode scalar values: inserting, deleting or substituting one
// character costs 1 (so swapping two neighbours costs 2). The typo tree, import validation and
// the popular-package check all measure closeness with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::firewall {

/// Edit distance between two UTF-8 texts, counted in characters.
uint64_t levenshtein_distance(std::string_view a, std::string_view b);

/// The same over already decoded characters, by the row-by-row programme: its cost is the
/// product of the two lengths, so it suits the popular-package check, whose one side is short.
uint64_t levenshtein_distance(std::span<const char32_t> a, std::span<const char32_t> b);

/// Distances from one fixed text to many others, as the typo tree's building and searching need
/// them. Runs the bit-parallel algorithm (Myers, in Hyyrö's form for whole-text distance) over
/// the fixed text cut into blocks of 64 characters, one machine word each: per character of the
/// other text, a few word operations per block, the horizontal difference at each block's last
/// row carried into the next block. A prefix and a suffix the two texts share are left out
/// first. Results equal levenshtein_distance. Memory is linear in the fixed text's length: a
/// character beyond ASCII has masks only in the blocks that hold it.
///
/// `within` answers only up to a limit, as a search for near words needs: once the rows fill two
/// blocks and the band is at most three cells wide per block, it computes the cells within the
/// limit of the diagonal only (Ukkonen's band), so a long text costs its length times the band's
/// width instead of the product of the two lengths.
class DistanceFrom {
 public:
  explicit DistanceFrom(std::span<const char32_t> fixed);
  uint64_t to(std::span<const char32_t> other) const;
  /// The distance to `other` when it is at most `limit`; otherwise a number above `limit`.
  uint64_t within(std::span<const char32_t> other, uint64_t limit) const;

 private:
  /// The two texts less the prefix and the suffix they share: `rows` characters of the fixed
  /// text from `prefix` on, and `columns` of the other.
  struct Trimmed {
    size_t prefix;
    size_t rows;
    std::span<const char32_t> columns;
  };
  Trimmed trimmed(std::span<const char32_t> other) const;
  /// The whole distance of the trimmed texts, by the bit-parallel programme.
  uint64_t bit_parallel(std::span<const char32_t> columns, size_t prefix, size_t rows) const;

  /// One block: the bit set of positions in the fixed text where `c` occurs.
  uint64_t match_mask(char32_t c) const {
    if (c < ascii_masks_.size()) return ascii_masks_[c];
    for (const auto& [ch, mask] : other_masks_)
      if (ch == c) return mask;
    return 0;
  }
  /// More blocks: the bit set of positions of `c` in block `block` (0 past the last block).
  uint64_t block_mask(size_t block, char32_t c) const;
  /// The distance over `rows` rows of the fixed text from `prefix` on, as the blocks cover them.
  [[gnu::noinline]] uint64_t across_blocks(std::span<const char32_t> columns, size_t prefix, size_t rows) const;

  std::vector<char32_t> fixed_;
  size_t blocks_ = 0;
  // A typo tree's words are short, so the one-block case is most of the work and its table is
  // looked up directly.
  std::array<uint64_t, 128> ascii_masks_{};
  std::vector<std::pair<char32_t, uint64_t>> other_masks_;
  /// More blocks: an ASCII character's masks, one per block, are the row `ascii_rows_[c *
  /// blocks_]` (16 bytes per character of the text; left empty when the text holds no ASCII).
  /// Every other character is kept only in the blocks that hold it: block b's, ascending, with
  /// their masks, are entries `block_begin_[b]` to `block_begin_[b + 1]` of `block_chars_` and
  /// `block_masks_`.
  std::vector<uint64_t> ascii_rows_;
  std::vector<uint32_t> block_begin_;
  std::vector<char32_t> block_chars_;
  std::vector<uint64_t> block_masks_;
};

}  // namespace tovik::firewall
