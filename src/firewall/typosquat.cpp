// The similarity divides a distance in characters by a length in bytes, so non-ASCII names look
// closer than their characters alone would make them; that is the check's established scale.
#include "firewall/typosquat.h"

#include <algorithm>

#include "firewall/edit_distance.h"
#include "core/unicode_text.h"

namespace tovik::firewall {

TyposquatCheck detect_typosquat(std::string_view name) {
  const std::string normalized = core::to_lower_full(name);
  if (normalized.starts_with('.')) return {};
  for (std::string_view popular : kPopularPackages) {
    if (normalized == popular) return {};
    const double longest = static_cast<double>(std::max(normalized.size(), popular.size()));
    const double distance = static_cast<double>(levenshtein_distance(normalized, popular));
    const double similarity = 1.0 - distance / longest;
    if (similarity >= kTyposquatThreshold && similarity < 1.0) {
      return TyposquatCheck{true, std::string(popular), similarity};
    }
  }
  return {};
}

}  // namespace tovik::firewall
