// Writing the router topology as a JSON value.
#include "atlas/fastapi/router_topology_json.h"

#include "atlas/fastapi/scaling_json_fields.h"

namespace tovik::atlas::fastapi {
namespace {

// Every endpoint key is always written: an absent route path or router prefix becomes null, and an
// endpoint with no tagged verbs gets an empty "http_methods" array, so every endpoint object has
// the same five keys.
nlohmann::json endpoint_json(const TopologyEndpoint& endpoint) {
  nlohmann::json object = nlohmann::json::object();
  serialize_str_field(object, "file_path", endpoint.file_path);
  serialize_str_list_field(object, "http_methods", endpoint.http_methods);
  serialize_str_field(object, "qualified_name", endpoint.qualified_name);
  serialize_optional_str_field(object, "route_path", endpoint.route_path);
  serialize_optional_str_field(object, "router_prefix", endpoint.router_prefix);
  return object;
}

// The array keeps the vector's order, so any sorting done when the topology was built, such as by
// qualified name, carries into the JSON unchanged.
nlohmann::json endpoints_json(const std::vector<TopologyEndpoint>& endpoints) {
  nlohmann::json array = nlohmann::json::array();
  for (const TopologyEndpoint& endpoint : endpoints) array.push_back(endpoint_json(endpoint));
  return array;
}

}  // namespace

std::expected<nlohmann::json, FastapiJsonError> router_topology_to_json(const RouterTopology& topology) {
  nlohmann::json routers = nlohmann::json::array();
  for (const RouterNode& node : topology.routers) {
    nlohmann::json object = nlohmann::json::object();
    // The endpoint list is a nested array of objects, which no field writer builds, so it is
    // assigned directly.
    object["endpoints"] = endpoints_json(node.endpoints);
    serialize_str_list_field(object, "includes", node.includes);
    serialize_bool_field(object, "is_app", node.is_app);
    serialize_str_list_field(object, "modules", node.modules);
    serialize_str_field(object, "name", node.name);
    serialize_optional_str_field(object, "prefix", node.prefix);
    routers.push_back(std::move(object));
  }
  nlohmann::json result = nlohmann::json::object();
  result["direct_app_routes"] = endpoints_json(topology.direct_app_routes);
  result["routers"] = std::move(routers);
  // Validity is checked once, on the finished value, so a single invalid text in any router or
  // endpoint fails the whole result rather than being dropped.
  return checked_texts(std::move(result));
}

}  // namespace tovik::atlas::fastapi
