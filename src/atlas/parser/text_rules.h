// The Unicode rule the definitions walk applies to names: which names are constants.
#pragma once

#include <string_view>

namespace tovik::atlas::parser {

/// A non-empty name made only of upper-case letters (Unicode Uppercase property) and "_":
/// MAX_SIZE and "_" qualify, API_V2 and Max do not.
bool is_constant_name(std::string_view name);

}  // namespace tovik::atlas::parser
