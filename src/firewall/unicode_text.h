// Character-level helpers the firewall needs on UTF-8 text: trimming Unicode White_Space,
// splitting into scalar values (edit distances count characters, not bytes) and full Unicode
// lower-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::firewall {

/// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_whitespace(std::string_view text);

/// The Unicode scalar values of `text`; each invalid byte becomes U+FFFD.
void decode_scalars(std::string_view text, std::vector<char32_t>& out);

/// Full Unicode lower-casing (one character may become several, final sigma handled).
std::string to_lower(std::string_view text);

}  // namespace tovik::firewall
