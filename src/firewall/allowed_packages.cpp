#include "firewall/allowed_packages.h"

#include <algorithm>
#include <utility>

namespace tovik::firewall {

void AllowedPackages::insert(std::string name) {
  const uint64_t hash = core::text_hash(name, key_);
  if (holds(hash, name)) return;
  longest_ = std::max(longest_, name.size());
  names_.emplace(hash, std::move(name));
}

bool AllowedPackages::holds(uint64_t hash, std::string_view name) const {
  const auto [first, last] = names_.equal_range(hash);
  return std::any_of(first, last, [&](const auto& entry) { return entry.second == name; });
}

// The name's leading parts are hashed one after the other, each hash extending the one before,
// and only as far as the longest held name; a part is held when a name under its hash is equal
// to it. So a name of many dots next to a long held name costs one pass over its bytes, not a
// hash of every leading part.
bool AllowedPackages::holds_name_or_dotted_prefix(std::string_view name) const {
  core::PrefixHash hash(key_);
  const auto held = [&](size_t length) {
    hash.extend(name.substr(hash.length(), length - hash.length()));
    return holds(hash.value(), name.substr(0, length));
  };
  for (size_t dot = name.find('.'); dot != std::string_view::npos && dot <= longest_; dot = name.find('.', dot + 1)) {
    if (held(dot)) return true;
  }
  return name.size() <= longest_ && held(name.size());
}

std::vector<std::string_view> AllowedPackages::sorted_names() const {
  std::vector<std::string_view> names;
  names.reserve(names_.size());
  for (const auto& [hash, name] : names_) names.push_back(name);
  std::ranges::sort(names);
  return names;
}

}  // namespace tovik::firewall
