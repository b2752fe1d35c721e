// Snippets of ranked spans. The window is read once; only lines that could still be shown are
// kept, so a span near the top of a large file reads just its head, as a plain window read does.
#include "atlas/spans/snippet.h"

#include <algorithm>
#include <vector>

#include "atlas/spans/file_reading.h"
#include "atlas/spans/span_ranking.h"
#include "core/text.h"

namespace tovik::atlas::spans {
namespace {

// What a line takes of the bound: its bytes and its line break.
uint64_t cost(const std::string& line) { return saturating_add(line.size(), 1); }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first occurrence of `needle`, exact, else ignoring ASCII case (as the index's name match
// does); npos without one.
size_t find_needle(std::string_view line, std::string_view needle) {
  if (needle.empty()) return std::string_view::npos;
  const size_t exact = line.find(needle);
  if (exact != std::string_view::npos) return exact;
  const auto at = std::search(line.begin(), line.end(), needle.begin(), needle.end(),
                              [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return at == line.end() ? std::string_view::npos : static_cast<size_t>(at - line.begin());
}

// At most `room` bytes of `line` (which is longer), whole characters only, holding the first
// occurrence of `needle` where there is one: the head of the line when the occurrence lies in it,
// else the occurrence in the middle of what is kept.
std::string_view cut_around(std::string_view line, std::string_view needle, size_t room) {
  const size_t found = find_needle(line, needle);
  const size_t at = found == std::string_view::npos ? 0 : found;
  const size_t length = found == std::string_view::npos ? 0 : needle.size();
  size_t begin = 0;
  if (length >= room) {
    begin = at;
  } else if (at + length > room) {
    begin = std::min(at - (room - length) / 2, line.size() - room);
  }
  // An occurrence starts and ends on character boundaries, so moving the edges inwards to the
  // nearest boundary never cuts into it.
  while (begin < line.size() && is_continuation_byte(line[begin])) ++begin;
  size_t end = std::min(line.size(), begin + room);
  while (end > begin && end < line.size() && is_continuation_byte(line[end])) --end;
  return line.substr(begin, end - begin);
}

std::string joined(std::span<const std::string> lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

SnippetRequest snippet_request(uint64_t line_start, uint64_t line_end, std::string_view needle) {
  return SnippetRequest{
      .first = line_start > kSnippetContextLines ? line_start - kSnippetContextLines : 1,
      .last = saturating_add(line_end, kSnippetContextLines),
      .matched = line_start,
      .max_bytes = kSnippetMaxBytes,
      .needle = needle,
  };
}

std::string compose_snippet(std::span<const std::string> lines, const SnippetRequest& request) {
  size_t taken = 0;
  uint64_t bytes = 0;
  while (taken < lines.size() && saturating_add(bytes, cost(lines[taken])) <= request.max_bytes) {
    bytes = saturating_add(bytes, cost(lines[taken]));
    ++taken;
  }
  if (request.matched < request.first) return joined(lines.first(taken));
  const uint64_t matched = request.matched - request.first;
  if (matched < taken || matched >= lines.size()) return joined(lines.first(taken));

  const std::string& line = lines[matched];
  if (cost(line) > request.max_bytes) {
    if (request.max_bytes == 0) return std::string();
    std::string out(cut_around(line, request.needle, request.max_bytes - 1));
    out += '\n';
    return out;
  }
  size_t begin = matched;
  size_t end = matched + 1;
  bytes = cost(line);
  while (begin > 0 && saturating_add(bytes, cost(lines[begin - 1])) <= request.max_bytes) {
    bytes = saturating_add(bytes, cost(lines[--begin]));
  }
  while (end < lines.size() && saturating_add(bytes, cost(lines[end])) <= request.max_bytes) {
    bytes = saturating_add(bytes, cost(lines[end++]));
  }
  return joined(lines.subspan(begin, end - begin));
}

std::expected<std::string, core::AtlasError> read_snippet(core::UniqueFd fd, const std::filesystem::path& path,
                                                          const SnippetRequest& request) {
  LineReader reader(std::move(fd));
  auto reached = skip_to_line(reader, path, request.first);
  if (!reached) return std::unexpected(std::move(reached.error()));
  std::vector<std::string> lines;
  std::string line;
  // Bytes from the matched line on: a later line that passes the bound together with them
  // cannot be shown in any form, and neither can the lines after it.
  uint64_t from_matched = 0;
  for (uint64_t number = request.first; *reached && number <= request.last; ++number) {
    auto more = reader.next(line);
    if (!more) return std::unexpected(line_error(path, number, more.error().to_string()));
    if (!*more) break;
    if (!core::is_valid_utf8(line)) line = core::lossy_utf8(line);
    if (number >= request.matched) {
      from_matched = saturating_add(from_matched, cost(line));
      if (number > request.matched && from_matched > request.max_bytes) break;
    }
    lines.push_back(std::move(line));
    if (number == UINT64_MAX) break;
  }
  std::string out = compose_snippet(lines, request);
  if (out.empty()) return std::unexpected(no_content_error(path, request.first, request.last));
  return out;
}

}  // namespace tovik::atlas::spans
