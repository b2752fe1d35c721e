// Splitting a requirement into its name.
#include "firewall/package_spec.h"

#include "firewall/unicode_text.h"

namespace tovik::firewall {

std::string package_name_from_spec(std::string_view spec) {
  const std::string_view trimmed = trim_whitespace(spec);
  const size_t cut = trimmed.find_first_of("<> !=[~");
  // Blank specs return empty; "uvicorn[standard]" cuts at 7 and gives "uvicorn"; a cut character
  // in first place keeps the spec whole.
  if (cut == std::string_view::npos || cut == 0) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut));
}

}  // namespace tovik::firewall
