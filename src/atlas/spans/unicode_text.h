// Unicode-aware text helpers of the span operations: queries are trimmed of Unicode White_Space
// (not only ASCII blanks) and compared after full Unicode lower-casing (one character may become
// several, Greek final sigma included).
#pragma once

#include <string>
#include <string_view>

namespace tovik::atlas::spans {

/// `text` without leading and trailing White_Space characters; invalid bytes are kept.
std::string_view trim_white_space(std::string_view text);

/// Full Unicode lower-casing with the root locale; ASCII text takes a fast path.
std::string to_lower_full(std::string_view text);

}  // namespace tovik::atlas::spans
