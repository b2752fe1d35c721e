// Splitting a requirement into its name.
#include "firewall/package_entry.h"

#include "core/unicode_text.h"

namespace tovik::firewall {

std::string package_name_of_entry(std::string_view entry) {
  const std::string_view trimmed = core::trim_white_space(entry);
  const size_t cut = trimmed.find_first_of("<> !=[~");
  // Text after a version or extras character is dropped: " requests>=2.0" trims, cuts at 8 and
  // gives "requests"; a cut at 0, as in ">=2.0", keeps everything.
  if (cut == std::string_view::npos || cut == 0) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut));
}

}  // namespace tovik::firewall
