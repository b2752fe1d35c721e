// Building the router topology in three phases: endpoints into routers, the includes between
// routers, then the sorted output. Routers live in a hash map by name while they are built; every
// choice that could depend on its iteration order is made by name instead, so the result is the
// same in every process.
#include "atlas/fastapi/router_topology.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "atlas/fastapi/router_prefixes.h"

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
std::optional<std::string> parent_of(RouterMap& routers, RouterPrefixes& holders, const std::string& name) {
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

RouterTopology build_router_topology(std::span<const AnalyzedDefinition> definitions) {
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
  RouterPrefixes holders;
  for (const auto& [name, entry] : routers) {
    if (entry.prefix) holders.add(*entry.prefix, name);
  }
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
