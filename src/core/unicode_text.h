// Unicode-aware text helpers shared by every layer: trimming characters with the White_Space
// property (not only ASCII blanks) and full Unicode lower-casing, where one character may become
// several and Greek final sigma is handled.
#pragma once

#include <string>
#include <string_view>

namespace tovik::core {

/// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

/// `text` without leading and trailing White_Space characters. Bytes that are not valid UTF-8 are
/// never white space, so they stop the trim and are kept.
std::string_view trim_white_space(std::string_view text);

/// Full Unicode lower-casing with the root locale; ASCII text takes a fast path.
std::string to_lower_full(std::string_view text);

}  // namespace tovik::core
