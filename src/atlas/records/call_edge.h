// CallEdge: one call site, one row of the `calls` table (unique per caller, callee and line).
// CallType tells how the call was made; the scan writes direct, async and method, the rest are
// only ever read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovik::atlas {

enum class CallType : uint8_t {
  Direct = 0,
  Async = 1,
  Callback = 2,
  Method = 3,
  Super = 4,
  Static = 5,
};

/// The stored text: "direct", "async", "callback", "method", "super" or "static".
std::string_view call_type_text(CallType type);

struct CallEdge {
  /// Module path and class-qualified function, e.g. "app.services.UserService.create".
  std::string caller_qualified_name;
  /// The called name as written at the call site, e.g. "db.commit"; not resolved.
  std::string callee_qualified_name;
  /// File of the calling function, relative to the project root.
  std::string caller_file;
  /// Line of the call.
  int64_t line_number = 0;
  CallType call_type = CallType::Direct;

  bool operator==(const CallEdge&) const = default;
};

}  // namespace tovik::atlas
