// The text shown with a ranked span: its window of lines with context, bounded in bytes, that
// always holds the line the span was found on. Generated and minified files have lines longer
// than the bound; such a line is shown cut around the matched text rather than dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/atlas_error.h"
#include "core/file_read.h"

namespace tovik::atlas::spans {

/// Which lines a snippet shows and what it must hold.
struct SnippetRequest {
  /// First and last line of the window with its context, 1-based, inclusive (e.g. 3 and 9 for a
  /// span of lines 5..7).
  uint64_t first = 1;
  uint64_t last = 1;
  /// The line the span was found on, inside [first, last].
  uint64_t matched = 1;
  /// Upper bound of the snippet in bytes, line breaks included.
  uint64_t max_bytes = 0;
  /// The text searched for, looked up in the matched line when that line must be cut.
  std::string_view needle;
};

/// The snippet of a span found on lines `line_start`..`line_end` for `needle`: those lines with
/// `kSnippetContextLines` either side (from line 1 at the least), within `kSnippetMaxBytes`.
SnippetRequest snippet_request(uint64_t line_start, uint64_t line_end, std::string_view needle);

/// The snippet of `lines` (line `request.first` first, each without its line break), each line
/// followed by "\n":
/// - the lines from the first on, stopping before the one whose addition would pass the bound,
///   when those hold the matched line (what a plain window read gives);
/// - otherwise, when the matched line fits the bound alone, the lines around it that fit, as many
///   before it as fit, then as many after it;
/// - otherwise the matched line alone, cut on UTF-8 boundaries to the bound around the first
///   occurrence of `needle` (exact, else ignoring ASCII case; the head of the line without one).
/// When `lines` ends before the matched line, the plain window. Empty when nothing fits.
std::string compose_snippet(std::span<const std::string> lines, const SnippetRequest& request);

/// `compose_snippet` over the lines of the file open at `fd`; lines that are not UTF-8 are shown
/// with U+FFFD. Errors are `ParseError` naming `path`: a line that cannot be read, or nothing to
/// show (the file ends before `request.first`), in the texts of a plain window read.
std::expected<std::string, core::AtlasError> read_snippet(core::UniqueFd fd, const std::filesystem::path& path,
                                                          const SnippetRequest& request);

}  // namespace tovik::atlas::spans
