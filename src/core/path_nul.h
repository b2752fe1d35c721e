// A path that holds a NUL byte names another file to the system, which reads a path only up to
// its first NUL: "real.py\0.bak" would open real.py. Every call that takes a path refuses one
// through this check, with one error text.
#pragma once

#include <expected>
#include <string_view>

#include "core/io_error.h"

namespace tovik::core {

inline constexpr std::string_view kNulInFileName = "file name contained an unexpected NUL byte";

/// Whether `path` holds a NUL byte, and so would name another file to the system.
inline bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

/// Nothing for a path without a NUL byte; otherwise the I/O error with the text kNulInFileName.
inline std::expected<void, IoError> refuse_nul_in_path(std::string_view path) {
  if (!holds_nul(path)) return {};
  return std::unexpected(IoError::with_message(std::string(kNulInFileName)));
}

}  // namespace tovik::core
