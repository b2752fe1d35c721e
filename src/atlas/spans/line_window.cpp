// Reading a window of lines: lines before the window are skipped without being kept, reading
// stops at the first line past the window or at the byte bound, so only the needed head of a
// large file is read.
#include "atlas/spans/line_window.h"

#include "atlas/spans/file_reading.h"
#include "atlas/spans/span_ranking.h"
#include "core/text.h"

namespace tovik::atlas::spans {

std::expected<std::string, core::AtlasError> read_line_window(core::UniqueFd fd, const std::filesystem::path& path,
                                                              uint64_t line_start, uint64_t line_end,
                                                              uint64_t max_bytes) {
  LineReader reader(std::move(fd));
  auto reached = skip_to_line(reader, path, line_start);
  if (!reached) return std::unexpected(std::move(reached.error()));

  std::string out;
  std::string line;
  uint64_t bytes = 0;
  for (uint64_t number = line_start; *reached && number <= line_end; ++number) {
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
  if (out.empty()) return std::unexpected(no_content_error(path, line_start, line_end));
  return out;
}

}  // namespace tovik::atlas::spans
