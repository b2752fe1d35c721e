// An operating-system I/O error: either an errno (rendered with the system's message and the
// number) or an error made with its own message (such as invalid UTF-8 in a text file).
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "core/text.h"

namespace tovik::core {

struct IoError {
  /// errno value; 0 when the error carries its own message instead.
  int code = 0;
  /// Set for errors created with their own message.
  std::optional<std::string> custom_message;

  static IoError from_errno(int errnum) { return IoError{errnum, std::nullopt}; }
  static IoError from_error_code(const std::error_code& ec) { return IoError{ec.value(), std::nullopt}; }
  static IoError with_message(std::string message) { return IoError{0, std::move(message)}; }

  std::string to_string() const { return custom_message ? *custom_message : os_error_text(code); }
};

}  // namespace tovik::core
