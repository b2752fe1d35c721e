// Unicode rules the definitions walk applies to names and docstrings: which names are constants
// and which characters count as white space around a docstring.
#pragma once

#include <string_view>

namespace tovik::atlas::parser {

/// A non-empty name made only of upper-case letters (Unicode Uppercase property) and "_":
/// MAX_SIZE and "_" qualify, API_V2 and Max do not.
bool is_constant_name(std::string_view name);

/// `text` without leading and trailing Unicode white space (White_Space property).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tovik::atlas::parser
