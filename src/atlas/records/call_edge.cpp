// Stored texts of CallType.
#include "atlas/records/call_edge.h"

namespace tovik::atlas {

// Maps each call type to its stored lower-case text.
std::string_view call_type_text(CallType type) {
  switch (type) {
    case CallType::Direct: return "direct";
    case CallType::Async: return "async";
    case CallType::Callback: return "callback";
    case CallType::Method: return "method";
    case CallType::Super: return "super";
    case CallType::Static: return "static";
  }
  // Any value outside the six enumerators falls back to the Direct text.
  return "direct";
}

}  // namespace tovik::atlas
