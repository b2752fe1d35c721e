// Why one walk suffices: the candidates sharing exactly d leading components with the requesting
// module are those below the node its first d components reach and not below the next one. The
// walk stops at the deepest node the module reaches; everything below it shares the most
// components, so the answer is the best of that node's subtree, kept at each node while building.
#include "atlas/scan/nearest_module_tree.h"

#include <functional>

namespace tovik::atlas::scan {

namespace {

// Calls `visit` with each "."-separated component of `module`, empty ones included ("" is one empty
// component, "a." ends with one), the same split `common_module_prefix_len` compares. Stops early
// when `visit` returns false.
template <typename Visit>
void for_each_component(std::string_view module, Visit&& visit) {
  while (true) {
    const std::size_t dot = module.find('.');
    if (!visit(module.substr(0, dot)) || dot == std::string_view::npos) return;
    module.remove_prefix(dot + 1);
  }
}

}  // namespace

std::size_t NearestModuleTree::ChildKeyHash::operator()(const ChildKey& key) const noexcept {
  return std::hash<std::string_view>{}(key.component) ^ (static_cast<std::size_t>(key.parent) * 0x9e3779b97f4a7c15ULL);
}

NearestModuleTree::NearestModuleTree(std::span<const ModuleCandidate> candidates) {
  best_.push_back(0);
  children_.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string_view name = candidates[i].qualified_name;
    // Only a strictly smaller name replaces a node's best, so the earliest wins among equal names.
    auto offer = [&](std::uint32_t node) {
      if (name < candidates[best_[node]].qualified_name) best_[node] = i;
    };
    offer(0);
    std::uint32_t node = 0;
    for_each_component(candidates[i].module_path, [&](std::string_view component) {
      auto [it, inserted] = children_.try_emplace(ChildKey{node, component}, static_cast<std::uint32_t>(best_.size()));
      if (inserted) best_.push_back(i);
      node = it->second;
      offer(node);
      return true;
    });
  }
}

std::size_t NearestModuleTree::nearest(std::string_view module) const {
  std::uint32_t node = 0;
  for_each_component(module, [&](std::string_view component) {
    auto it = children_.find(ChildKey{node, component});
    if (it == children_.end()) return false;
    node = it->second;
    return true;
  });
  return best_[node];
}

}  // namespace tovik::atlas::scan
