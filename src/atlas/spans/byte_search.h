// The two loops of a grep over a whole file, sixteen bytes at a time: finding a literal and
// counting line breaks. SSE2 is part of every x86-64 processor; elsewhere the C library's search
// and a plain count do the same work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovik::atlas::spans {

/// Finds one literal in byte buffers; made once per query.
class LiteralFinder {
 public:
  /// `needle` must not be empty.
  explicit LiteralFinder(std::string needle) : needle_(std::move(needle)) {}

  /// The offset of the first occurrence in `text` that starts at `from` or later, or npos.
  size_t find(std::string_view text, size_t from) const;

  size_t size() const { return needle_.size(); }

 private:
  std::string needle_;
};

/// How many bytes of [begin, end) are "\n".
uint64_t count_newlines(const char* begin, const char* end);

}  // namespace tovik::atlas::spans
