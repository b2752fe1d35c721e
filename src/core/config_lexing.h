// The lexical walk that the checks made on a config.toml before the TOML reader sees it share:
// the text outside its comments, one piece at a time, each string passed whole so that nothing
// inside a string is taken for structure. The walk does not judge the text; a string left open
// runs to the end of its line (single-line) or of the text (multi-line), where the reader would
// stop with an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tovik::core {

/// One piece of the text: a whole string (quotes included) or one byte outside strings and
/// comments. A comment's line break is a piece of its own.
struct ConfigPiece {
  size_t begin = 0;  // offset of the first byte
  size_t end = 0;    // offset past the last byte
  bool is_string = false;
  size_t line = 1;        // 1-based line of `begin`
  size_t line_begin = 0;  // offset where that line begins
};

class ConfigLexer {
 public:
  explicit ConfigLexer(std::string_view text) : text_(text) {}

  /// The next piece, or nothing at the end of the text.
  std::optional<ConfigPiece> next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_begin_ = 0;
};

}  // namespace tovik::core
