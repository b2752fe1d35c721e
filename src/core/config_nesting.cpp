// The depth is counted as the reader would build it: each open "[" or "{" is one level (a table
// header's brackets included) and each "." of a key is one more table below it. A key's dots are
// counted in the run of text since the last ",", bracket, brace or line end, so that they also
// count for a table or array the key is given; a float's dot counts as well, one level too many
// that no configuration comes near.
#include "core/config_nesting.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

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

std::expected<void, std::string> check_config_nesting(std::string_view text, size_t max_depth) {
  std::vector<size_t> open;  // per open bracket or brace: the depth counted at its opening
  size_t base = 0;           // depth of the innermost open bracket or brace
  size_t dots = 0;           // dots of the current run
  size_t line = 1;
  auto too_deep = [&]() {
    return std::unexpected(fmt::format("nesting deeper than {} levels at line {}", max_depth, line));
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"':
      case '\'': {
        const size_t end = skip_string(text, i);
        for (size_t k = i; k < end; ++k) line += text[k] == '\n';
        i = end;
        continue;
      }
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        continue;
      case '.':
        if (base + ++dots > max_depth) return too_deep();
        break;
      case '[':
      case '{':
        open.push_back(base);
        base += dots + 1;
        dots = 0;
        if (base > max_depth) return too_deep();
        break;
      case ']':
      case '}':
        if (!open.empty()) {
          base = open.back();
          open.pop_back();
        }
        dots = 0;
        break;
      case '\n':
        ++line;
        dots = 0;
        break;
      case ',':
        dots = 0;
        break;
      default:
        break;
    }
    ++i;
  }
  return {};
}

}  // namespace tovik::core
