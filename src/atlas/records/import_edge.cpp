// Stored texts of ImportType.
#include "atlas/records/import_edge.h"

namespace tovik::atlas {

// Gives the stored text of each import form.
std::string_view import_type_text(ImportType type) {
  switch (type) {
    case ImportType::Module: return "module";
    case ImportType::From: return "from";
    case ImportType::Wildcard: return "wildcard";
    case ImportType::Relative: return "relative";
  }
  // A value outside the four enumerators falls back to the Module text.
  return "module";
}

}  // namespace tovik::atlas
