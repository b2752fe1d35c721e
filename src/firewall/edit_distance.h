// Levenshtein distance over Unicode scalar values: inserting, deleting or substituting one
// character costs 1 (so swapping two neighbours costs 2). The typo tree, import validation and
// the popular-package check all measure closeness with it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::firewall {

/// Edit distance between two UTF-8 texts, counted in characters.
uint64_t levenshtein_distance(std::string_view a, std::string_view b);

/// The same over already decoded characters; the typo tree keeps its words decoded so a search
/// decodes only the query.
uint64_t levenshtein_distance(std::span<const char32_t> a, std::span<const char32_t> b);

/// Distances from one fixed text to many others, as a typo-tree search needs them. For a fixed
/// text of up to 64 characters it runs the bit-parallel algorithm (Myers, in Hyyrö's form for
/// whole-text distance): one pass of a few word operations per character of the other text.
/// Longer texts fall back to the row-by-row programme. Results equal levenshtein_distance.
class DistanceFrom {
 public:
  explicit DistanceFrom(std::span<const char32_t> fixed);
  uint64_t to(std::span<const char32_t> other) const;

 private:
  uint64_t match_mask(char32_t c) const;

  std::vector<char32_t> fixed_;
  bool bit_parallel_ = false;
  /// For each character, the bit set of positions in the fixed text where it occurs.
  std::array<uint64_t, 128> ascii_masks_{};
  std::vector<std::pair<char32_t, uint64_t>> other_masks_;
};

}  // namespace tovik::firewall
