// Lower-casing of stored enumeration texts (kinds, import and call types). The texts they are
// compared with are ASCII, and the only non-ASCII character whose lower case is a lone ASCII
// letter is KELVIN SIGN (to "k"), so ASCII folding plus that one mapping matches exactly what a
// full Unicode lower-casing would match.
#pragma once

#include <string>
#include <string_view>

namespace tovik::atlas::storage {

inline std::string lower_stored_enum(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tovik::atlas::storage
