// The literal line search under `grep_spans`: finds the lines of one file's bytes that contain
// the query, as a line-by-line reader would (lines end at "\n", one "\r" before it is not part of
// the line) but searching the whole buffer at once and splitting lines only around the hits.
// Lines that are not UTF-8 are searched in their lossy form, as they are shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/spans/byte_search.h"

namespace tovik::atlas::spans {

class LiteralSearcher {
 public:
  /// `query` must not be empty.
  explicit LiteralSearcher(std::string query) : finder_(std::move(query)) {}

  /// Appends to `lines` the number of every line of `text` that contains the query, in order,
  /// stopping once `lines` holds `max_hits` entries. A line that is not valid UTF-8 is matched as
  /// it is shown, with U+FFFD for each invalid sequence. Returns the number of the first such line
  /// among those read before stopping (lines after the stopping point are never looked at, as a
  /// reader that stops there would not read them), or 0 when every line read was valid.
  uint64_t find_lines(std::string_view text, size_t max_hits, std::vector<uint64_t>& lines) const;

 private:
  /// The search of `find_lines` over bytes as they are; returns how far a reader stopping at the
  /// limit would have read.
  size_t search(std::string_view text, size_t max_hits, std::vector<uint64_t>& lines) const;

  LiteralFinder finder_;
};

}  // namespace tovik::atlas::spans
