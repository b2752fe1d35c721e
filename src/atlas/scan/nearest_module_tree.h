// The candidates of one dependency name arranged by the "."-separated components of their module
// paths. The candidate nearest a requesting module (most leading components shared, then the
// smallest qualified name, then the earliest) is found by one walk down that module's own
// components, however many candidates bear the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovik::atlas::scan {

/// One candidate as the tree sees it. The texts are viewed, not copied: they must outlive the tree.
struct ModuleCandidate {
  /// Dotted module, e.g. "app.api.deps".
  std::string_view module_path;
  std::string_view qualified_name;
};

class NearestModuleTree {
 public:
  /// Builds the tree over `candidates` (at least one); answers are positions in that list.
  explicit NearestModuleTree(std::span<const ModuleCandidate> candidates);

  /// The position of the candidate a stable sort puts first when it orders by the number of leading
  /// components shared with `module` (more first), then by qualified name (smaller first).
  std::size_t nearest(std::string_view module) const;

 private:
  struct ChildKey {
    std::uint32_t parent;
    std::string_view component;
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildKeyHash {
    std::size_t operator()(const ChildKey& key) const noexcept;
  };

  /// Per node (the root is node 0): the best candidate of its subtree, i.e. the smallest qualified
  /// name and among equal names the earliest. Every node lies on some candidate's path, so every
  /// subtree holds one.
  std::vector<std::size_t> best_;
  std::unordered_map<ChildKey, std::uint32_t, ChildKeyHash> children_;
};

}  // namespace tovik::atlas::scan
