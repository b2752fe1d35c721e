// Reading stored enumeration texts (kinds, import and call types) back into the records' enums,
// tolerant of case and of texts outside the list. The texts they are compared with are ASCII, and
// the only non-ASCII character whose lower case is a lone ASCII letter is KELVIN SIGN (to "k"), so
// ASCII folding plus that one mapping matches exactly what a full Unicode lower-casing would match.
#pragma once

#include <string>
#include <string_view>

#include "atlas/records/artifact.h"
#include "atlas/records/call_edge.h"
#include "atlas/records/import_edge.h"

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

/// Reads a stored kind text: compared after lower-casing, "typealias" also names TypeAlias, and any
/// text outside the list reads as Function (a stored kind is never an error).
ArtifactKind artifact_kind_from_stored(std::string_view text);

/// Reads a stored text after lower-casing; "star" also names Wildcard, anything else is Module.
ImportType import_type_from_stored(std::string_view text);

/// Reads a stored text after lower-casing; anything outside the list is Direct.
CallType call_type_from_stored(std::string_view text);

}  // namespace tovik::atlas::storage
