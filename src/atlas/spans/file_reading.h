// Reading project files for the span operations: a whole regular file into a reusable buffer (the
// grep) and a line reader that stops where the caller stops (span reads). Lines end at "\n";
// one "\r" before it is not part of the line; a last line without "\n" counts.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "core/file_read.h"
#include "core/io_error.h"

namespace tovik::atlas::spans {

/// Replaces `buffer` with the whole content of the regular file at `path`. Anything that is not a
/// regular file (a pipe, a device, a directory) is refused without reading from it, so a file
/// list can never block on a pipe named like a source file.
std::expected<void, core::IoError> read_regular_file(const std::filesystem::path& path, std::string& buffer);

/// An open file read line by line through a fixed buffer.
class LineReader {
 public:
  static std::expected<LineReader, core::IoError> open(const std::filesystem::path& path);

  LineReader(LineReader&& other) noexcept = default;
  LineReader& operator=(LineReader&&) = delete;

  /// Puts the next line into `line` (without its line break): true, or false at the end of the
  /// file. The bytes are not checked for UTF-8 here.
  std::expected<bool, core::IoError> next(std::string& line);
  /// Passes over the next line without keeping it: true, or false at the end of the file.
  std::expected<bool, core::IoError> skip();

 private:
  explicit LineReader(int fd);
  /// Refills the buffer; false at the end of the file.
  std::expected<bool, core::IoError> fill();
  std::expected<bool, core::IoError> advance(std::string* line);

  core::UniqueFd fd_;
  std::string buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace tovik::atlas::spans
