// Reading project files for the span operations from descriptors the access check handed out:
// a line reader that stops where the caller stops (span reads). Lines end at "\n"; one "\r"
// before it is not part of the line; a last line without "\n" counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/atlas_error.h"
#include "core/file_read.h"
#include "core/io_error.h"

namespace tovik::atlas::spans {

/// An open file read line by line through a fixed buffer.
class LineReader {
 public:
  /// Reads from `fd`, which the reader then owns.
  explicit LineReader(core::UniqueFd fd);

  LineReader(LineReader&& other) noexcept = default;
  LineReader& operator=(LineReader&&) = delete;

  /// Puts the next line into `line` (without its line break): true, or false at the end of the
  /// file. The bytes are not checked for UTF-8 here.
  std::expected<bool, core::IoError> next(std::string& line);
  /// Passes over the next line without keeping it: true, or false at the end of the file.
  std::expected<bool, core::IoError> skip();

 private:
  /// Refills the buffer; false at the end of the file.
  std::expected<bool, core::IoError> fill();
  std::expected<bool, core::IoError> advance(std::string* line);

  core::UniqueFd fd_;
  std::string buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

/// Passes over the lines before line `first` (1-based) of the file `path` that `reader` reads:
/// true when line `first` is still to come, false when the file ends before it. A read that fails
/// keeps failing (a directory, a broken device), so its error is reported where the window starts,
/// which is where a reader retrying line by line would end up.
std::expected<bool, core::AtlasError> skip_to_line(LineReader& reader, const std::filesystem::path& path,
                                                   uint64_t first);

/// ParseError naming `path`: "Failed to read line {line}: {text}".
core::AtlasError line_error(const std::filesystem::path& path, uint64_t line, std::string_view text);

/// ParseError naming `path` for a window of lines `first`..`last` with nothing to show:
/// "Requested span {first}-{last} produced no content (file may be shorter)".
core::AtlasError no_content_error(const std::filesystem::path& path, uint64_t first, uint64_t last);

}  // namespace tovik::atlas::spans
