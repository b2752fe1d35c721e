// ParsedCall: one call site inside a function or method body, named by the enclosing definitions
// and by the dotted text written at the call site (names are not resolved).
#pragma once

#include <cstdint>
#include <string>

namespace tovik::atlas::parser {

struct ParsedCall {
  /// Enclosing classes and function joined by ".", e.g. "Outer.Inner.method"; no module path.
  std::string caller;
  /// The called expression as dotted text, e.g. "self.repo.save"; never empty.
  std::string callee;
  /// Line of the call; 0 when unreadable.
  int64_t line = 0;
  /// The call is the direct operand of an await.
  bool is_async = false;
  /// The called expression is an attribute access (obj.m(), module.f(), super().m()).
  bool is_method = false;
};

}  // namespace tovik::atlas::parser
