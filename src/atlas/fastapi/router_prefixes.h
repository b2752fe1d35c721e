// For each URL prefix some router holds, the smallest name among its holders: the answer to
// "which router is mounted exactly here", and the parent lookup by the longest held byte prefix.
// The hash is `core::PrefixHash` under the process's key, drawn at random, so no project can
// choose prefixes that collide; it is a parameter only so that tests can make every hash collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/text_hash.h"

namespace tovik::atlas::fastapi {

/// `Hash` is a prefix hash as `core::PrefixHash` is: `extend(bytes)`, `value()` and `length()`.
template <typename Hash>
class BasicRouterPrefixes {
 public:
  /// Records that the router `name` is mounted at `prefix`; of several, the smallest name holds it.
  void add(const std::string& prefix, const std::string& name) {
    auto [it, inserted] = holders_.try_emplace(prefix, name);
    if (!inserted) {
      if (name < it->second) it->second = name;
      return;
    }
    lengths_.insert(prefix.size());
    hashes_.insert(Hash(empty_).extend(prefix).value());
  }

  /// The holder of the longest held proper byte prefix of `prefix`, or none. An equal prefix does
  /// not count: two routers mounted at the same place are siblings, and a router is never its
  /// own parent this way.
  ///
  /// Only the lengths some held prefix has are tried. The prefix is hashed once, up to the longest
  /// such length below its own; a length whose leading bytes hash like a held prefix is a
  /// candidate, and candidates are looked up whole, longest first (one that is not held is a hash
  /// collision, and costs one more lookup). So a long prefix costs one pass over its bytes, not a
  /// hash of every leading part of it.
  const std::string* parent_by_prefix(std::string_view prefix) const {
    std::vector<size_t> candidates;
    Hash hash(empty_);
    for (auto length = lengths_.lower_bound(1); length != lengths_.end() && *length < prefix.size(); ++length) {
      hash.extend(prefix.substr(hash.length(), *length - hash.length()));
      if (hashes_.contains(hash.value())) candidates.push_back(*length);
    }
    for (auto length = candidates.rbegin(); length != candidates.rend(); ++length) {
      if (auto it = holders_.find(prefix.substr(0, *length)); it != holders_.end()) return &it->second;
    }
    return nullptr;
  }

 private:
  /// The hash of no bytes, under its key: each hash starts as a copy of it.
  Hash empty_;
  core::TextMap<std::string> holders_;
  /// The lengths of the held prefixes, and the hash of each held prefix.
  std::set<size_t> lengths_;
  std::unordered_set<uint64_t> hashes_;
};

using RouterPrefixes = BasicRouterPrefixes<core::PrefixHash>;

}  // namespace tovik::atlas::fastapi
