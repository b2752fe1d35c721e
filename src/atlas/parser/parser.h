// PythonAstParser: turns one Python file into a ParseResult by handing its text to the host
// interpreter's `ast.parse` and reading the returned nodes. It keeps a cache from path to content
// hash, so an unchanged file met again by the same parser is not parsed a second time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "atlas/parser/parse_result.h"
#include "core/atlas_error.h"

namespace tovik::atlas::parser {

/// Message prefix of the ParseError returned when the interpreter raised, while parsing, an
/// exception that is not a failure of the file's text (KeyboardInterrupt, SystemExit, whatever a
/// signal handler raises; see `parse_failure_pending`), e.g. "Interrupted by KeyboardInterrupt: ".
/// That exception is left pending: the caller must stop the whole operation and let the binding
/// layer re-raise it.
inline constexpr std::string_view kInterruptedPrefix = "Interrupted by ";

/// True for the error described at `kInterruptedPrefix`.
bool is_interruption(const core::AtlasError& error);

class PythonAstParser {
 public:
  /// A parser with an empty cache; ParseError when the interpreter cannot import `ast`.
  /// Takes the interpreter lock only if this thread does not hold it.
  static std::expected<PythonAstParser, core::AtlasError> create();

  /// Reads, hashes and parses `path`. Errors: ParseError (unreadable file, invalid UTF-8, a node
  /// that cannot be read; an interruption, see `kInterruptedPrefix`), InvalidSyntax (`ast.parse`
  /// raised). Never leaves a Python exception pending except for an interruption.
  std::expected<ParseResult, core::AtlasError> parse_file(const std::filesystem::path& path);
  /// As `parse_file`, with the file's content (or why it could not be read) already at hand:
  /// for callers that read the file themselves from a descriptor they judged. The text is only
  /// read, so a caller may keep it (to hash a file that fails to parse) without a copy.
  std::expected<ParseResult, core::AtlasError> parse_source(const std::filesystem::path& path,
                                                            const std::expected<std::string, std::string>& text);

 private:
  PythonAstParser() = default;
  /// Path (compared component by component) to the content hash of its last successful parse.
  std::unordered_map<std::string, std::string> cache_;
};

}  // namespace tovik::atlas::parser
