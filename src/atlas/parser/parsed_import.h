// ParsedImport: one top-level import statement as the parser reports it ("import a.b as c" gives one
// record per alias, "from m import x, y" gives one record with the names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovik::atlas::parser {

struct ParsedImport {
  /// "a.b" for `import a.b`, "m" for `from m import x`; empty for `from . import x`.
  std::string module;
  /// The imported names of a from-import, without "*"; empty for a plain import.
  std::vector<std::string> names;
  /// The `as` name of a plain import; never set for a from-import.
  std::optional<std::string> alias;
  /// The statement's line; 0 when unreadable.
  int64_t line = 0;
  /// Number of leading dots of a relative from-import; 0 otherwise.
  int64_t level = 0;
  bool is_relative = false;
  /// `from m import *`.
  bool is_wildcard = false;
};

}  // namespace tovik::atlas::parser
