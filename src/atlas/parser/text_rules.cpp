// Code points are decoded from the UTF-8 the interpreter hands out, which is always valid.
#include "atlas/parser/text_rules.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "core/text.h"

namespace tovik::atlas::parser {
bool is_constant_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size();) {
    const char32_t c = core::next_utf8_char(name, i);
    if (c == '_' || (c >= 'A' && c <= 'Z')) continue;
    if (c < 0x80 || !u_isUUppercase(static_cast<UChar32>(c))) return false;
  }
  return true;
}

}  // namespace tovik::atlas::parser
