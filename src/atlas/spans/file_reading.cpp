// Line-by-line reading over a POSIX descriptor, retrying interrupted calls.
#include "atlas/spans/file_reading.h"

#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "core/file_read.h"

namespace tovik::atlas::spans {
namespace {
// Each fill reads at most this many bytes; a longer line is built up across several fills in
// `advance`.
constexpr size_t kLineBufferBytes = 64 * 1024;
}  // namespace

LineReader::LineReader(core::UniqueFd fd) : fd_(std::move(fd)), buffer_(kLineBufferBytes, '\0') {}

// Resets `pos_` and `end_` to the bytes just read, so `pos_ == end_` afterwards means the end of
// the file; a negative result becomes an `IoError` from `errno`.
std::expected<bool, core::IoError> LineReader::fill() {
  const ssize_t got = core::read_retrying(fd_.get(), buffer_.data(), buffer_.size());
  if (got < 0) return std::unexpected(core::IoError::from_errno(errno));
  pos_ = 0;
  end_ = static_cast<size_t>(got);
  return got > 0;
}

// Copies up to the next "\n", refilling as needed. `any` records that this call met at least one
// byte, so for "a\nb" the calls give "a", then "b" (true, found at the end of the file), then
// false.
std::expected<bool, core::IoError> LineReader::advance(std::string* line) {
  if (line) line->clear();
  bool any = false;
  while (true) {
    if (pos_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return any;  // a last line without a line break still counts
    }
    any = true;
    const char* start = buffer_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - pos_;
    if (line) line->append(start, take);
    pos_ += take;
    if (nl) {
      ++pos_;
      // Only a line ended by "\n" loses its "\r"; an unterminated last line keeps one.
      if (line && !line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
  }
}

std::expected<bool, core::IoError> LineReader::next(std::string& line) { return advance(&line); }

// A null target scans the bytes without copying them.
std::expected<bool, core::IoError> LineReader::skip() { return advance(nullptr); }

std::expected<bool, core::AtlasError> skip_to_line(LineReader& reader, const std::filesystem::path& path,
                                                   uint64_t first) {
  // Skips `first - 1` lines; `first` of 0 or 1 skips none. A read error is reported as line
  // `first`.
  for (uint64_t number = 1; number < first; ++number) {
    auto more = reader.skip();
    if (!more) return std::unexpected(line_error(path, first, more.error().to_string()));
    if (!*more) return false;
  }
  return true;
}

core::AtlasError line_error(const std::filesystem::path& path, uint64_t line, std::string_view text) {
  return core::atlas_errors::ParseError{path, fmt::format("Failed to read line {}: {}", line, text)};
}

core::AtlasError no_content_error(const std::filesystem::path& path, uint64_t first, uint64_t last) {
  return core::atlas_errors::ParseError{
      path, fmt::format("Requested span {}-{} produced no content (file may be shorter)", first, last)};
}

}  // namespace tovik::atlas::spans
