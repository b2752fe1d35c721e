// Stored texts of ImportType.
#include "atlas/records/import_edge.h"

#include "atlas/storage/stored_enum.h"

namespace tovik::atlas {

std::string_view import_type_text(ImportType type) {
  switch (type) {
    case ImportType::Module: return "module";
    case ImportType::From: return "from";
    case ImportType::Wildcard: return "wildcard";
    case ImportType::Relative: return "relative";
  }
  return "module";
}

ImportType import_type_from_stored(std::string_view text) {
  const std::string lower = storage::lower_stored_enum(text);
  if (lower == "from") return ImportType::From;
  if (lower == "wildcard" || lower == "star") return ImportType::Wildcard;
  if (lower == "relative") return ImportType::Relative;
  return ImportType::Module;
}

}  // namespace tovik::atlas
