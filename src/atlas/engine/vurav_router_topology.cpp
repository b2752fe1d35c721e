// Vurav::analyze_fastapi_router_topology: refreshes the index, then parses every allowed Python
// file afresh (the topology reads no stored artifact) and maps the routers of the definitions.
#include "atlas/engine/vurav.h"
#include "atlas/fastapi/analyzed_definitions.h"
#include "core/logging.h"

namespace tovik::atlas {
namespace {

constexpr fastapi::CollectMessages kTopologyMessages{
    "Skipping file denied by security configuration during router topology analysis",
    "Failed to parse file during FastAPI router topology analysis",
};

}  // namespace

std::expected<fastapi::RouterTopology, core::AtlasError> Vurav::analyze_fastapi_router_topology() {
  core::log::Scope scope(kEngineLogTarget, "analyze_fastapi_router_topology");
  auto run = [this]() -> std::expected<fastapi::RouterTopology, core::AtlasError> {
    if (auto fresh = ensure_indexed(); !fresh) return std::unexpected(std::move(fresh.error()));
    auto definitions = fastapi::collect_analyzed_definitions(project_root_, config_, kTopologyMessages);
    if (!definitions) return std::unexpected(std::move(definitions.error()));
    return fastapi::build_router_topology(*definitions);
  };
  auto topology = run();
  if (!topology) {
    TOVIK_EVENT(core::log::Level::Error, kEngineLogTarget, "", {"error", core::log::display(topology.error().to_string())});
  }
  return topology;
}

}  // namespace tovik::atlas
