// The package names a policy allows, kept with what the lookup of a name's dotted prefixes needs:
// each name under its prefix hash (the hash that a name's leading parts get in one pass over it)
// and the length of the longest name. Both are filled together, by `insert` only, so the lookup
// never sees a length of some other set. The hash's key is the process's own, drawn at random,
// so no policy can choose names that share a hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text_hash.h"

namespace tovik::firewall {

class AllowedPackages {
 public:
  /// `key` is the process's own except in tests, which may make every hash collide.
  explicit AllowedPackages(const core::PrefixHashKey& key = core::PrefixHashKey::of_process()) : key_(key) {}

  /// Adds `name`; a name already held changes nothing.
  void insert(std::string name);

  /// Whether the set holds `name` itself or one of its leading parts that ends before a ".":
  /// "requests.adapters" through "requests", "urllib.parse.quote" through "urllib.parse", ".x"
  /// through an empty name. One pass over the name, however long it and the held names are.
  bool holds_name_or_dotted_prefix(std::string_view name) const;

  /// Every name held, sorted.
  std::vector<std::string_view> sorted_names() const;
  size_t size() const { return names_.size(); }

 private:
  bool holds(uint64_t hash, std::string_view name) const;

  core::PrefixHashKey key_;
  /// Each name under its `core::text_hash`; names that share one are all kept.
  std::unordered_multimap<uint64_t, std::string> names_;
  size_t longest_ = 0;
};

}  // namespace tovik::firewall
