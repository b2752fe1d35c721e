// CoreError: the error that crosses the Python boundary, six kinds with one message each, and the
// conversion of an AtlasError into it.
#pragma once

#include <string>
#include <variant>

#include "core/atlas_error.h"

namespace tovik::core {

enum class CoreErrorKind : uint8_t { ProjectNotFound, Database, Parse, Io, InvalidArgument, Other };

struct CoreError {
  CoreErrorKind kind = CoreErrorKind::Other;
  /// The single text of every kind but Parse; for Parse, the file.
  std::string text;
  /// Only for Parse: the message after the file.
  std::string message;

  static CoreError make(CoreErrorKind kind, std::string text) { return CoreError{kind, std::move(text), {}}; }
  static CoreError parse(std::string file, std::string message) {
    return CoreError{CoreErrorKind::Parse, std::move(file), std::move(message)};
  }

  /// The message text shown to the user (the Python exception's message).
  std::string to_string() const;
};

/// Converts an index error into the boundary error; texts are moved where kept whole.
CoreError to_core_error(AtlasError error);

}  // namespace tovik::core
