// Reading project files for the span operations from descriptors the access check handed out:
// a line reader that stops where the caller stops (span reads). Lines end at "\n"; one "\r"
// before it is not part of the line; a last line without "\n" counts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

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

}  // namespace tovik::atlas::spans
