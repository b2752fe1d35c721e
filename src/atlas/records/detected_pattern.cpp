// Texts of the pattern types.
#include "atlas/records/detected_pattern.h"

namespace tovik::atlas {

// Maps each of the ten pattern types to its stored lower-case text; two-word types join with an
// underscore, as in service_layer.
std::string_view pattern_type_text(PatternType type) {
  switch (type) {
    case PatternType::Crud: return "crud";
    case PatternType::Repository: return "repository";
    case PatternType::Factory: return "factory";
    case PatternType::ServiceLayer: return "service_layer";
    case PatternType::Singleton: return "singleton";
    case PatternType::Strategy: return "strategy";
    case PatternType::Observer: return "observer";
    case PatternType::Decorator: return "decorator";
    case PatternType::Adapter: return "adapter";
    case PatternType::Facade: return "facade";
  }
  // A value outside the enumerators, such as one cast from 10, falls back to the Crud text.
  return "crud";
}

}  // namespace tovik::atlas
