// The answer of every ignore matcher (one ignore file, the stack of them, the project filter):
// no opinion, ignore, or re-include, together with the rule that decided so that a debug event can
// say why a path was skipped or kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovik::atlas::walk {

enum class MatchKind : uint8_t {
  None,       ///< No rule spoke about the path.
  Ignore,     ///< A rule excludes the path.
  Whitelist,  ///< A negated rule ("!keep.py") re-includes the path.
};

struct IgnoreMatch {
  MatchKind kind = MatchKind::None;
  /// The deciding rule as written, e.g. "!keep.py", "build_tmp/" or "node_modules".
  std::string rule;
  /// Where the rule came from: an ignore file's path, "default_dirs" or "ignore_patterns".
  std::string source;
  /// 1-based line of `rule` in `source`; 0 when the rule does not come from a file line.
  size_t line = 0;

  bool is_none() const { return kind == MatchKind::None; }
  bool is_ignore() const { return kind == MatchKind::Ignore; }
  bool is_whitelist() const { return kind == MatchKind::Whitelist; }
};

}  // namespace tovik::atlas::walk
