// Building the router topology in three phases: endpoints into routers, the includes between
// routers, then the sorted output. Routers live in a hash map by name while they are built; every
// choice that could depend on its iteration order is made by name instead, so the result is the
// same in every process.
#include "atlas/fastapi/router_topology.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/text_hash.h"

namespace tovik::atlas::fastapi {
namespace {

constexpr std::string_view kRouteTag = "fastapi_route";
constexpr std::string_view kHttpTagPrefix = "http_";
constexpr std::string_view kRouterTagPrefix = "router_";

struct RouterEntry {
  std::string name;
  std::optional<std::string> prefix;
  std::set<std::string> modules;
  std::set<std::string> includes;
  std::vector<TopologyEndpoint> endpoints;
  bool is_app = false;
};

using RouterMap = core::TextMap<RouterEntry>;

bool is_route_handler(const parser::Definition& def) {
  return std::ranges::find(def.fastapi_roles, parser::FastapiRole::Route) != def.fastapi_roles.end() ||
         def.has_tag(kRouteTag);
}

// Module path, ".", then the class-qualified name, the dot kept even without a module path.
std::string endpoint_name(const AnalyzedDefinition& analyzed) {
  std::string name = qualified_name(analyzed);
  return analyzed.module_path.empty() ? "." + name : name;
}

std::vector<std::string> http_methods(const parser::Definition& def) {
  std::vector<std::string> methods;
  for (const std::string& tag : def.tags) {
    if (tag.starts_with(kHttpTagPrefix)) methods.push_back(tag.substr(kHttpTagPrefix.size()));
  }
  std::ranges::sort(methods);
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  return methods;
}

std::string router_name(const parser::Definition& def) {
  for (const std::string& tag : def.tags) {
    if (tag.starts_with(kRouterTagPrefix) && tag.size() > kRouterTagPrefix.size()) {
      return tag.substr(kRouterTagPrefix.size());
    }
  }
  return std::string(kUnscopedRouter);
}

RouterEntry& router(RouterMap& routers, const std::string& name, const std::optional<std::string>& prefix) {
  auto [it, inserted] = routers.try_emplace(name);
  if (inserted) {
    it->second.name = name;
    it->second.prefix = prefix;
    it->second.is_app = name == kAppRouter;
  }
  return it->second;
}

// For each prefix some router holds, the smallest name among its holders: the answer to "which
// router is mounted exactly here". Kept up to date as the includes phase gives routers prefixes.
class PrefixHolders {
 public:
  PrefixHolders(const RouterMap& routers, const core::PrefixHashKey& key) : key_(key) {
    for (const auto& [name, entry] : routers) {
      if (entry.prefix) add(*entry.prefix, name);
    }
  }

  void add(const std::string& prefix, const std::string& name) {
    auto [it, inserted] = holders_.try_emplace(prefix, name);
    if (!inserted) {
      if (name < it->second) it->second = name;
      return;
    }
    lengths_.insert(prefix.size());
    hashes_.insert(core::text_hash(prefix, key_));
  }

  // The router whose prefix is the longest proper byte prefix of `prefix`; ties go to the smaller
  // name. An equal prefix does not count: two routers mounted at the same place are siblings, and
  // a router is never its own parent this way.
  //
  // Only the lengths some router's prefix has are tried. The prefix is hashed once, up to the
  // longest such length below its own; a length whose leading bytes hash like a held prefix is a
  // candidate, and candidates are looked up whole, longest first (a candidate that is not held is
  // a hash collision, and costs one more lookup; the key is the process's own, drawn at random,
  // so no project can choose prefixes that collide). So a long prefix costs one pass over its
  // bytes, not a hash of every leading part of it.
  const std::string* parent_by_prefix(std::string_view prefix) const {
    std::vector<size_t> candidates;
    core::PrefixHash hash(key_);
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
  core::PrefixHashKey key_;
  core::TextMap<std::string> holders_;
  /// The lengths of the held prefixes, and the hash of each held prefix.
  std::set<size_t> lengths_;
  std::unordered_set<uint64_t> hashes_;
};

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The parent of the router `name`, or none.
std::optional<std::string> parent_of(RouterMap& routers, PrefixHolders& holders, const std::string& name) {
  const std::optional<std::string> prefix = routers.at(name).prefix;
  if (prefix) {
    if (const std::string* parent = holders.parent_by_prefix(*prefix)) return *parent;
    // A prefix such as /api/shop/users names its parent after its first segment, mounted at the
    // prefix without its last segment; a router is never its own parent this way.
    const std::vector<std::string_view> parts = segments(*prefix);
    if (parts.size() >= 2 && parts.front() != name) {
      std::string parent_prefix;
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        parent_prefix.push_back('/');
        parent_prefix.append(parts[i]);
      }
      const std::string parent_name(parts.front());
      RouterEntry& parent = router(routers, parent_name, parent_prefix);
      if (!parent.prefix) parent.prefix = parent_prefix;
      if (*parent.prefix == parent_prefix) holders.add(parent_prefix, parent_name);
      return parent_name;
    }
  }
  if (name != kAppRouter && routers.contains(std::string(kAppRouter))) return std::string(kAppRouter);
  return std::nullopt;
}

bool by_qualified_name(const TopologyEndpoint& a, const TopologyEndpoint& b) {
  return a.qualified_name < b.qualified_name;
}

RouterNode finish_router_node(RouterEntry&& entry) {
  RouterNode node;
  node.name = std::move(entry.name);
  node.prefix = std::move(entry.prefix);
  node.modules.assign(entry.modules.begin(), entry.modules.end());
  node.includes.assign(entry.includes.begin(), entry.includes.end());
  node.endpoints = std::move(entry.endpoints);
  std::ranges::stable_sort(node.endpoints, by_qualified_name);
  node.is_app = entry.is_app;
  return node;
}

}  // namespace

RouterTopology build_router_topology(std::span<const AnalyzedDefinition> definitions, const core::PrefixHashKey& key) {
  RouterMap routers;
  RouterTopology topology;
  for (const AnalyzedDefinition& analyzed : definitions) {
    const parser::Definition& def = analyzed.definition;
    if (!is_route_handler(def)) continue;
    RouterEntry& entry = router(routers, router_name(def), def.router_prefix);
    if (!entry.prefix && def.router_prefix) entry.prefix = def.router_prefix;
    entry.modules.insert(analyzed.module_path);
    entry.endpoints.push_back(
        TopologyEndpoint{endpoint_name(analyzed), analyzed.file_path, http_methods(def), def.route_path, def.router_prefix});
    if (entry.is_app) topology.direct_app_routes.push_back(entry.endpoints.back());
  }

  // Only the routers that hold endpoints look for a parent; parents made on the way do not.
  std::vector<std::string> names;
  names.reserve(routers.size());
  for (const auto& [name, entry] : routers) names.push_back(name);
  std::ranges::sort(names);
  PrefixHolders holders(routers, key);
  for (const std::string& name : names) {
    if (std::optional<std::string> parent = parent_of(routers, holders, name)) routers.at(*parent).includes.insert(name);
  }

  topology.routers.reserve(routers.size());
  for (auto& [name, entry] : routers) topology.routers.push_back(finish_router_node(std::move(entry)));
  std::ranges::sort(topology.routers, [](const RouterNode& a, const RouterNode& b) { return a.name < b.name; });
  std::ranges::stable_sort(topology.direct_app_routes, by_qualified_name);
  return topology;
}

}  // namespace tovik::atlas::fastapi
