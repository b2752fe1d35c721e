// Vurav::fastapi_truth_capsule: refreshes the index, reads every artifact with its lookup tables and
// the call graph (the engine keeps them while the index is unchanged) and builds the capsule of one
// endpoint from them. Only the build itself is timed.
#include <chrono>

#include "atlas/graph/call_graph.h"
#include "atlas/fastapi/capsule_builder.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"

namespace tovik::atlas {
namespace {

std::expected<fastapi::TruthCapsule, core::AtlasError> capsule_body(Vurav& engine,
                                                                    const fastapi::TruthCapsuleRequest& request) {
  if (auto fresh = engine.ensure_indexed(); !fresh) return std::unexpected(std::move(fresh.error()));
  auto lookup = engine.capsule_lookup();
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  auto graph = engine.call_graph();
  if (!graph) return std::unexpected(std::move(graph.error()));

  const auto start = std::chrono::steady_clock::now();
  auto capsule = fastapi::build_truth_capsule(**lookup, **graph, request);
  if (!capsule) return capsule;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  capsule->stats.elapsed_ms =
      elapsed.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                          : 0;
  return capsule;
}

}  // namespace

std::expected<fastapi::TruthCapsule, core::AtlasError> Vurav::fastapi_truth_capsule(
    const fastapi::TruthCapsuleRequest& request) {
  core::log::Scope scope(kEngineLogTarget, "fastapi_truth_capsule");
  auto capsule = capsule_body(*this, request);
  if (!capsule) {
    TOVIK_EVENT(core::log::Level::Error, kEngineLogTarget, "", {"error", core::log::display(capsule.error().to_string())});
  }
  return capsule;
}

}  // namespace tovik::atlas
