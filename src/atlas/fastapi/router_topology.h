// RouterTopology: how a FastAPI project's route handlers group into routers (named after the
// object whose decorator registered them, such as `app` or `router`): each router's URL prefix,
// modules, endpoints and the routers it is taken to include, and the routes registered directly
// on the application object `app`. Built from freshly parsed definitions; cannot fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/fastapi/analyzed_definitions.h"

namespace tovik::atlas::fastapi {

/// The router of handlers whose decorators name no router object.
inline constexpr std::string_view kUnscopedRouter = "unscoped";
/// The application object's router name.
inline constexpr std::string_view kAppRouter = "app";

struct TopologyEndpoint {
  /// Module path, enclosing classes, name: "app.api.items.read_item".
  std::string qualified_name;
  /// Relative to the project root: "app/api/items.py".
  std::string file_path;
  /// Lower-case verbs as tagged, sorted, each once: {"get", "post"}.
  std::vector<std::string> http_methods;
  std::optional<std::string> route_path;
  std::optional<std::string> router_prefix;

  bool operator==(const TopologyEndpoint&) const = default;
};

struct RouterNode {
  std::string name;
  /// The first router prefix met among its endpoints, or one given to a router made as parent.
  std::optional<std::string> prefix;
  /// Module paths of its endpoints, sorted, each once.
  std::vector<std::string> modules;
  /// Names of the routers it includes, sorted.
  std::vector<std::string> includes;
  /// Sorted by qualified name (stable).
  std::vector<TopologyEndpoint> endpoints;
  /// The router is `app`.
  bool is_app = false;

  bool operator==(const RouterNode&) const = default;
};

struct RouterTopology {
  /// Sorted by name.
  std::vector<RouterNode> routers;
  /// Every endpoint of the router `app`, sorted by qualified name.
  std::vector<TopologyEndpoint> direct_app_routes;
};

/// The topology of the route handlers among `definitions` (other definitions are ignored).
///
/// A router with a prefix P is included by the router whose prefix is the longest proper byte
/// prefix of P (ties: the smaller name); without one, a prefix of two or more segments names its
/// parent after the first segment (made when missing, with the prefix's segments but the last);
/// otherwise, and for a router without prefix, the parent is `app` when it exists. A router never
/// includes itself and routers with equal prefixes do not include each other.
RouterTopology build_router_topology(std::span<const AnalyzedDefinition> definitions);

}  // namespace tovik::atlas::fastapi
