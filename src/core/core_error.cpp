// Message texts of CoreError and the conversion from AtlasError. The boundary texts are worded
// apart from the AtlasError messages on purpose; callers match on both.
#include "core/core_error.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tovik::core {

// Every kind but Other puts a fixed label before its text, and Other returns the text as it is.
// Only Parse uses both fields: file "a.toml" with message "bad key" gives "Parse error in a.toml:
// bad key".
std::string CoreError::to_string() const {
  switch (kind) {
    case CoreErrorKind::ProjectNotFound: return "Project not found: " + text;
    case CoreErrorKind::Database: return "Database error: " + text;
    case CoreErrorKind::Parse: return fmt::format("Parse error in {}: {}", text, message);
    case CoreErrorKind::Io: return "I/O error: " + text;
    case CoreErrorKind::InvalidArgument: return "Invalid argument: " + text;
    case CoreErrorKind::Other: return text;
  }
  // Reached only when `kind` holds a value outside the six enumerators, as a cast from a raw byte
  // could give; the bare text is returned then.
  return text;
}

CoreError to_core_error(AtlasError error) {
  using namespace atlas_errors;
  using K = CoreErrorKind;
  // std::visit takes one branch for each alternative of the AtlasError variant, chosen at compile
  // time. The closing static_assert stops compilation if an alternative other than AnalysisConfig
  // reaches the final else.
  return std::visit(
      [](auto&& e) -> CoreError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, WalkError>) {
          return CoreError::make(K::Io, fmt::format("Failed to walk {}: {}", path_text(e.path), e.message));
        } else if constexpr (std::is_same_v<T, ParseError>) {
          return CoreError::parse(path_text(e.path), std::move(e.message));
        } else if constexpr (std::is_same_v<T, InvalidSyntax>) {
          return CoreError::parse(path_text(e.path), fmt::format("Line {}: {}", e.line, e.message));
        } else if constexpr (std::is_same_v<T, Database>) {
          return CoreError::make(K::Database, fmt::format("{}: {}", e.operation, e.message));
        } else if constexpr (std::is_same_v<T, SchemaMigration>) {
          return CoreError::make(K::Database,
                                 fmt::format("Migration failed (v{} -> v{}): {}", e.from, e.to, e.message));
        } else if constexpr (std::is_same_v<T, FileNotFound> || std::is_same_v<T, ProjectRootNotFound>) {
          // A missing file and a missing project root both become ProjectNotFound, and only the
          // path text is kept.
          return CoreError::make(K::ProjectNotFound, path_text(e.path));
        } else if constexpr (std::is_same_v<T, FileTooLarge>) {
          return CoreError::make(
              K::Io, fmt::format("File {} too large ({} bytes, max {})", path_text(e.path), e.size, e.max));
        } else if constexpr (std::is_same_v<T, InvalidEncoding>) {
          return CoreError::parse(path_text(e.path), fmt::format("Encoding error: {}", e.message));
        } else if constexpr (std::is_same_v<T, Io>) {
          // Io keeps the nested IoError's own rendering: its custom message, or the system's text
          // for its errno.
          return CoreError::make(K::Io, e.error.to_string());
        } else if constexpr (std::is_same_v<T, AtlasUnavailable>) {
          // The recoverable flag is written out as the literal word "true" or "false".
          return CoreError::make(K::Database, fmt::format("Vurav unavailable: {} (recoverable: {})", e.reason,
                                                          e.recoverable ? "true" : "false"));
        } else if constexpr (std::is_same_v<T, IndexStale>) {
          return CoreError::make(K::Database, fmt::format("Index stale: {}", e.reason));
        } else if constexpr (std::is_same_v<T, SchemaVersionMismatch>) {
          return CoreError::make(K::Database,
                                 fmt::format("Schema version {} incompatible (expected {})", e.found, e.expected));
        } else {
          static_assert(std::is_same_v<T, AnalysisConfig>);
          // AnalysisConfig is the only alternative mapped to InvalidArgument, and its path is
          // quoted in the text.
          return CoreError::make(K::InvalidArgument,
                                 fmt::format("Analysis config error in '{}': {}", path_text(e.path), e.message));
        }
      },
      std::move(error.value));
}

}  // namespace tovik::core
