// The package names a policy allows, kept with what the lookup of a name's dotted prefixes needs:
// each name under its fingerprint (the hash that a name's leading parts get in one pass over it)
// and the length of the longest name. Both are filled together, by `insert` only, so the lookup
// never sees a length of some other set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovik::firewall {

class AllowedPackages {
 public:
  /// Adds `name`; a name already held changes nothing.
  void insert(std::string name);

  bool contains(std::string_view name) const;

  /// Whether the set holds `name` itself or one of its leading parts that ends before a ".":
  /// "requests.adapters" through "requests", "urllib.parse.quote" through "urllib.parse", ".x"
  /// through an empty name. One pass over the name, however long it and the held names are.
  bool holds_name_or_dotted_prefix(std::string_view name) const;

  /// Every name held, sorted.
  std::vector<std::string_view> sorted_names() const;
  /// The length of the longest name held; 0 for none.
  size_t longest() const { return longest_; }
  size_t size() const { return names_.size(); }

 private:
  bool holds(uint64_t fingerprint, std::string_view name) const;

  /// Each name under its `core::text_fingerprint`; names that share one are all kept.
  std::unordered_multimap<uint64_t, std::string> names_;
  size_t longest_ = 0;
};

}  // namespace tovik::firewall
