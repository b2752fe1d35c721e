// The error of the YAML layer: what went wrong, where in the document (the key path such as
// "blocked_patterns[2].severity") and at which line and column. Callers wrap its text into their
// own error kinds; the message forms ("missing field `x`", "duplicate field `x`", ...) are fixed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tovik::core::yaml {

/// A position in the YAML text, both counted from 1.
struct Mark {
  size_t line = 1;
  size_t column = 1;
};

struct YamlError {
  /// The bare message, e.g. "missing field `reason`" or "invalid type: map, expected a sequence".
  std::string message;
  /// Key path of the value the error is about; empty at the document root.
  std::string path;
  /// Where the error lies, when known.
  std::optional<Mark> mark;

  /// "{path}: {message} at line {l} column {c}", leaving out the parts that are unknown.
  std::string to_string() const;
};

}  // namespace tovik::core::yaml
