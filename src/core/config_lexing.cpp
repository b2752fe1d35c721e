// Strings follow TOML's four forms: basic and literal, single- and multi-line; a backslash
// escapes the next byte only in the basic forms.
#include "core/config_lexing.h"

#include <algorithm>

namespace tovik::core {
namespace {

// The offset just past the string that opens at `i` (a quote), or the text's end when it is not
// closed. Single-line strings also end at a line break, where the reader would stop with an error.
size_t skip_string(std::string_view text, size_t i) {
  const char quote = text[i];
  const bool literal = quote == '\'';
  if (text.substr(i, 3) == std::string_view(literal ? "'''" : "\"\"\"")) {
    size_t j = i + 3;
    while (j < text.size()) {
      if (!literal && text[j] == '\\') {
        j += 2;
        continue;
      }
      if (text.substr(j, 3) == std::string_view(literal ? "'''" : "\"\"\"")) {
        // Up to two more quotes may end the string's content before its delimiter.
        j += 3;
        for (int extra = 0; extra < 2 && j < text.size() && text[j] == quote; ++extra) ++j;
        return j;
      }
      ++j;
    }
    return text.size();
  }
  size_t j = i + 1;
  while (j < text.size() && text[j] != '\n') {
    if (!literal && text[j] == '\\') {
      j += 2;
      continue;
    }
    if (text[j] == quote) return j + 1;
    ++j;
  }
  return std::min(j, text.size());
}

}  // namespace

std::optional<ConfigPiece> ConfigLexer::next() {
  while (pos_ < text_.size() && text_[pos_] == '#') {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }
  if (pos_ >= text_.size()) return std::nullopt;
  ConfigPiece piece{pos_, pos_ + 1, false, line_, line_begin_};
  const char c = text_[pos_];
  if (c == '"' || c == '\'') {
    piece.end = skip_string(text_, pos_);
    piece.is_string = true;
    for (size_t k = piece.begin; k < piece.end; ++k) {
      if (text_[k] == '\n') {
        ++line_;
        line_begin_ = k + 1;
      }
    }
  } else if (c == '\n') {
    ++line_;
    line_begin_ = piece.end;
  }
  pos_ = piece.end;
  return piece;
}

}  // namespace tovik::core
