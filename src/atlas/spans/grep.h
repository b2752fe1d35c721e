// The literal line search under `grep_spans`: finds the lines of one file's bytes that contain
// the query, as a line-by-line reader would (lines end at "\n", one "\r" before it is not part of
// the line) but searching the whole buffer at once and splitting lines only around the hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::atlas::spans {

/// A line that is not valid UTF-8, met before the search could stop.
struct InvalidLine {
  /// 1-based line number.
  uint64_t line = 0;
};

class LiteralSearcher {
 public:
  /// `query` must not be empty.
  explicit LiteralSearcher(std::string query) : query_(std::move(query)) {}

  /// Appends to `lines` the number of every line of `text` that contains the query, in order,
  /// stopping once `lines` holds `max_hits` entries. A line read before stopping that is not valid
  /// UTF-8 fails the file (lines after the stopping point are never looked at, as a reader that
  /// stops there would not read them); `lines` then keeps whatever was appended.
  std::expected<void, InvalidLine> find_lines(std::string_view text, size_t max_hits,
                                              std::vector<uint64_t>& lines) const;

 private:
  std::string query_;
};

}  // namespace tovik::atlas::spans
