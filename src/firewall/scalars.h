// Splitting UTF-8 text into Unicode scalar values: edit distances and the typosquat tree count
// characters, not bytes.
#pragma once

#include <string_view>
#include <vector>

namespace tovik::firewall {

/// The Unicode scalar values of `text`; each invalid byte becomes U+FFFD.
void decode_scalars(std::string_view text, std::vector<char32_t>& out);

}  // namespace tovik::firewall
