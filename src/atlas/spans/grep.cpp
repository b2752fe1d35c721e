// Literal line search over a whole-file buffer: the finder gives the next occurrence anywhere, the
// line around it is found with memrchr/memchr, and newlines are counted only between hits. Only
// a file whose read part is not UTF-8 is decoded and searched again.
#include "atlas/spans/grep.h"

#include <string.h>

#include <cstring>

#include "atlas/spans/byte_search.h"
#include "core/text.h"

namespace tovik::atlas::spans {

size_t LiteralSearcher::search(std::string_view text, size_t max_hits, std::vector<uint64_t>& lines) const {
  const char* base = text.data();
  const size_t n = text.size();
  size_t pos = 0;         // always the start of a line not yet searched
  size_t counted_to = 0;  // newlines before this offset are already in `line_no`
  uint64_t line_no = 1;   // number of the line that begins at `counted_to`
  size_t read_end = n;    // what a reader stopping at the limit would have consumed
  while (lines.size() < max_hits && pos < n) {
    const size_t hit = finder_.find(text, pos);
    if (hit == std::string_view::npos) break;
    const void* prev_nl = ::memrchr(base + pos, '\n', hit - pos);
    const size_t line_begin = prev_nl ? static_cast<size_t>(static_cast<const char*>(prev_nl) - base) + 1 : pos;
    const void* next_nl = std::memchr(base + hit, '\n', n - hit);
    const size_t line_end = next_nl ? static_cast<size_t>(static_cast<const char*>(next_nl) - base) : n;
    size_t content_end = line_end;
    if (next_nl && line_end > line_begin && base[line_end - 1] == '\r') --content_end;

    line_no += count_newlines(base + counted_to, base + line_begin);
    counted_to = line_begin;
    // An occurrence that runs into the line break (a query holding "\r" or "\n") is not on the line.
    if (hit + finder_.size() <= content_end) {
      lines.push_back(line_no);
      if (lines.size() >= max_hits) read_end = next_nl ? line_end + 1 : n;
    }
    pos = next_nl ? line_end + 1 : n;
  }
  return read_end;
}

uint64_t LiteralSearcher::find_lines(std::string_view text, size_t max_hits, std::vector<uint64_t>& lines) const {
  const size_t first_hit = lines.size();
  const size_t read_end = search(text, max_hits, lines);
  const size_t bad = core::first_invalid_utf8(text.substr(0, read_end));
  if (bad == std::string_view::npos) return 0;
  // Decoding never touches a line break, so the lossy text has the same lines; a query holding
  // U+FFFD finds the lines where it is shown.
  lines.resize(first_hit);
  search(core::lossy_utf8(text), max_hits, lines);
  return 1 + count_newlines(text.data(), text.data() + bad);
}

}  // namespace tovik::atlas::spans
