// The depth is counted as the reader would build it: each open "[" or "{" is one level (a table
// header's brackets included) and each "." of a key is one more table below it. A key's dots are
// counted in the run of text since the last ",", bracket, brace or line end, so that they also
// count for a table or array the key is given; a float's dot counts as well, one level too many
// that no configuration comes near.
#include "core/config_nesting.h"

#include <vector>

#include <fmt/format.h>

#include "core/config_lexing.h"

namespace tovik::core {

std::expected<void, std::string> check_config_nesting(std::string_view text, size_t max_depth) {
  std::vector<size_t> open;  // per open bracket or brace: the depth counted at its opening
  size_t base = 0;           // depth of the innermost open bracket or brace
  size_t dots = 0;           // dots of the current run
  ConfigLexer lexer(text);
  while (const auto piece = lexer.next()) {
    if (piece->is_string) continue;
    auto too_deep = [&]() {
      return std::unexpected(fmt::format("nesting deeper than {} levels at line {}", max_depth, piece->line));
    };
    switch (text[piece->begin]) {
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
      case ',':
        dots = 0;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace tovik::core
