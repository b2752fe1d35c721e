// Code points are decoded from the UTF-8 the interpreter hands out, which is always valid.
#include "atlas/parser/text_rules.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace tovik::atlas::parser {
namespace {

// Decodes the code point starting at text[i] and advances i past it.
char32_t decode_at(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  char32_t cp = b0;
  size_t len = 1;
  if (b0 >= 0xF0 && i + 3 < text.size()) {
    cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    len = 4;
  } else if (b0 >= 0xE0 && i + 2 < text.size()) {
    cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    len = 3;
  } else if (b0 >= 0xC0 && i + 1 < text.size()) {
    cp = ((b0 & 0x1Fu) << 6) | cont(1);
    len = 2;
  }
  i += len;
  return cp;
}

}  // namespace

bool is_constant_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size();) {
    const char32_t c = decode_at(name, i);
    if (c == '_' || (c >= 'A' && c <= 'Z')) continue;
    if (c < 0x80 || !u_isUUppercase(static_cast<UChar32>(c))) return false;
  }
  return true;
}

}  // namespace tovik::atlas::parser
