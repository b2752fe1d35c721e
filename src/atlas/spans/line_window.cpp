// Reading a window of lines: lines before the window are skipped without being kept, reading
// stops at the first line past the window or at the byte bound, so only the needed head of a
// large file is read.
#include "atlas/spans/line_window.h"

#include "core/file_read.h"

#include <fmt/format.h>

#include "atlas/spans/file_reading.h"
#include "core/text.h"

namespace tovik::atlas::spans {
namespace {

core::AtlasError line_error(const std::filesystem::path& path, uint64_t line, std::string_view text) {
  return core::atlas_errors::ParseError{path, fmt::format("Failed to read line {}: {}", line, text)};
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

std::expected<std::string, core::AtlasError> read_line_window(core::UniqueFd fd, const std::filesystem::path& path,
                                                              uint64_t line_start, uint64_t line_end,
                                                              uint64_t max_bytes) {
  LineReader reader(std::move(fd));

  std::string out;
  std::string line;
  uint64_t bytes = 0;
  for (uint64_t number = 1; number <= line_end; ++number) {
    if (number < line_start) {
      auto more = reader.skip();
      // A read that fails keeps failing (a directory, a broken device): report it where the
      // window starts, which is where a reader retrying line by line would end up.
      if (!more) return std::unexpected(line_error(path, line_start, more.error().to_string()));
      if (!*more) break;
      continue;
    }
    auto more = reader.next(line);
    if (!more) return std::unexpected(line_error(path, number, more.error().to_string()));
    if (!*more) break;
    if (!core::is_valid_utf8(line)) return std::unexpected(line_error(path, number, core::kNotUtf8Text));
    bytes = saturating_add(bytes, saturating_add(line.size(), 1));
    if (bytes > max_bytes) break;
    out += line;
    out += '\n';
    if (number == UINT64_MAX) break;
  }
  if (out.empty()) {
    return std::unexpected(core::atlas_errors::ParseError{
        path, fmt::format("Requested span {}-{} produced no content (file may be shorter)", line_start, line_end)});
  }
  return out;
}

}  // namespace tovik::atlas::spans
