// The engine's FastAPI scaling operations: the policy as the project's file gives it, and the
// scaling analysis, which refreshes the index, parses the project afresh, loads the call graph and
// hands everything to the findings engine.
#include "atlas/engine/vurav.h"
#include "atlas/fastapi/analyzed_definitions.h"
#include "atlas/fastapi/scaling_findings.h"
#include "atlas/fastapi/scaling_policy_file.h"
#include "atlas/graph/call_graph.h"
#include "core/logging.h"

namespace tovik::atlas {
namespace {

constexpr fastapi::CollectMessages kScalingMessages{
    "Skipping file denied by security configuration during FastAPI scaling analysis",
    "Failed to parse file during FastAPI scaling analysis"};

}  // namespace

std::expected<fastapi::FastapiScalingPolicy, core::AtlasError> Vurav::fastapi_scaling_policy() const {
  return fastapi::load_fastapi_scaling_policy(project_root_);
}

std::expected<fastapi::FastapiScalingReport, core::AtlasError> Vurav::analyze_fastapi_scaling() {
  core::log::Scope scope(kEngineLogTarget, "analyze_fastapi_scaling");
  auto run = [this]() -> std::expected<fastapi::FastapiScalingReport, core::AtlasError> {
    if (auto fresh = ensure_indexed(); !fresh) return std::unexpected(std::move(fresh.error()));
    // The policy comes before any file is parsed: an unusable policy file ends the call early.
    auto policy = fastapi::load_fastapi_scaling_policy(project_root_);
    if (!policy) return std::unexpected(std::move(policy.error()));
    auto definitions = fastapi::collect_analyzed_definitions(project_root_, config_, kScalingMessages);
    if (!definitions) return std::unexpected(std::move(definitions.error()));
    // The call graph comes after every file is parsed; the engine's copy is reused while the index
    // is unchanged, which is the graph a fresh load would give.
    auto graph = call_graph();
    if (!graph) return std::unexpected(std::move(graph.error()));
    return fastapi::collect_scaling_violations(*policy, *definitions, **graph);
  };
  auto report = run();
  if (!report) TOVIK_EVENT(core::log::Level::Error, kEngineLogTarget, "", {"error", core::log::display(report.error().to_string())});
  return report;
}

}  // namespace tovik::atlas
