// The package names a policy allows, kept with what the lookup of a name's dotted prefixes needs:
// each name under its prefix hash (the hash that a name's leading parts get in one pass over it)
// and the length of the longest name. Both are filled together, by `insert` only, so the lookup
// never sees a length of some other set. The hash is `core::PrefixHash` under the process's key,
// drawn at random, so no policy can choose names that share a hash; the hash is a parameter only
// so that tests can make every hash collide.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text_hash.h"

namespace tovik::firewall {

/// `Hash` is a prefix hash as `core::PrefixHash` is: `extend(bytes)`, `value()` and `length()`.
template <typename Hash>
class BasicAllowedPackages {
 public:
  /// Adds `name`; a name already held changes nothing.
  void insert(std::string name) {
    const uint64_t hash = Hash(empty_).extend(name).value();
    if (holds(hash, name)) return;
    longest_ = std::max(longest_, name.size());
    names_.emplace(hash, std::move(name));
  }

  /// Whether the set holds `name` itself or one of its leading parts that ends before a ".":
  /// "requests.adapters" through "requests", "urllib.parse.quote" through "urllib.parse", ".x"
  /// through an empty name. One pass over the name, however long it and the held names are: the
  /// leading parts are hashed one after the other, each hash extending the one before, and only
  /// as far as the longest held name; a part is held when a name under its hash equals it.
  bool holds_name_or_dotted_prefix(std::string_view name) const {
    Hash hash(empty_);
    const auto held = [&](size_t length) {
      hash.extend(name.substr(hash.length(), length - hash.length()));
      return holds(hash.value(), name.substr(0, length));
    };
    for (size_t dot = name.find('.'); dot != std::string_view::npos && dot <= longest_; dot = name.find('.', dot + 1)) {
      if (held(dot)) return true;
    }
    return name.size() <= longest_ && held(name.size());
  }

  /// Every name held, sorted.
  std::vector<std::string_view> sorted_names() const {
    std::vector<std::string_view> names;
    names.reserve(names_.size());
    for (const auto& [hash, name] : names_) names.push_back(name);
    std::ranges::sort(names);
    return names;
  }
  size_t size() const { return names_.size(); }

 private:
  bool holds(uint64_t hash, std::string_view name) const {
    const auto [first, last] = names_.equal_range(hash);
    return std::any_of(first, last, [&](const auto& entry) { return entry.second == name; });
  }

  /// The hash of no bytes, under its key: each hash starts as a copy of it.
  Hash empty_;
  /// Each name under its hash; names that share one are all kept.
  std::unordered_multimap<uint64_t, std::string> names_;
  size_t longest_ = 0;
};

using AllowedPackages = BasicAllowedPackages<core::PrefixHash>;
extern template class BasicAllowedPackages<core::PrefixHash>;

}  // namespace tovik::firewall
