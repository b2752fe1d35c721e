// The JSON form of the router topology: objects keep their keys in byte order, absent prefixes
// and routes are null.
#pragma once

#include <expected>

#include <nlohmann/json.hpp>

#include "atlas/fastapi/json_text_check.h"
#include "atlas/fastapi/router_topology.h"

namespace tovik::atlas::fastapi {

/// {"direct_app_routes": [endpoint...], "routers": [{"endpoints", "includes", "is_app", "modules",
/// "name", "prefix"}...]}, an endpoint being {"file_path", "http_methods", "qualified_name",
/// "route_path", "router_prefix"}. Any text that is not valid UTF-8 fails the whole value.
std::expected<nlohmann::json, FastapiJsonError> router_topology_to_json(const RouterTopology& topology);

}  // namespace tovik::atlas::fastapi
