// Stored texts of CallType.
#include "atlas/records/call_edge.h"

#include "atlas/storage/stored_enum.h"

namespace tovik::atlas {

std::string_view call_type_text(CallType type) {
  switch (type) {
    case CallType::Direct: return "direct";
    case CallType::Async: return "async";
    case CallType::Callback: return "callback";
    case CallType::Method: return "method";
    case CallType::Super: return "super";
    case CallType::Static: return "static";
  }
  return "direct";
}

CallType call_type_from_stored(std::string_view text) {
  const std::string lower = storage::lower_stored_enum(text);
  for (CallType type : {CallType::Direct, CallType::Async, CallType::Callback, CallType::Method, CallType::Super,
                        CallType::Static}) {
    if (lower == call_type_text(type)) return type;
  }
  return CallType::Direct;
}

}  // namespace tovik::atlas
