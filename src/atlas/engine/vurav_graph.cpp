// The engine's graph analyses: each loads what it needs from the index (import graph, call graph,
// artifacts) and hands it to the pure analysis. The import graph, the call graph and the artifact
// list are kept between calls, and only while the index holds the same rows.
#include "atlas/analyses/dependents.h"
#include "atlas/analyses/patterns.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"

namespace tovik::atlas {
namespace {

using core::log::Level;

/// Patterns below this confidence are not kept.
constexpr double kMinPatternConfidence = 0.5;

/// Logs a failure inside the operation's scope and passes the result on.
template <class T>
std::expected<T, core::AtlasError> logged(std::expected<T, core::AtlasError> result) {
  if (!result) TOVIK_EVENT(Level::Error, kEngineLogTarget, "", {"error", core::log::display(result.error().to_string())});
  return result;
}

}  // namespace

std::expected<std::vector<std::string>, core::AtlasError> Vurav::get_dependents(std::string_view file_path) {
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  auto graph = import_graph();
  if (!graph) return std::unexpected(std::move(graph.error()));
  return analyses::transitive_importers(**graph, file_path);
}

std::expected<std::vector<std::string>, core::AtlasError> Vurav::get_dependencies(std::string_view file_path) {
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  auto graph = import_graph();
  if (!graph) return std::unexpected(std::move(graph.error()));
  return analyses::transitive_imports(**graph, file_path);
}

std::expected<std::vector<analyses::ImportCycle>, core::AtlasError> Vurav::detect_cycles() {
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  auto graph = import_graph();
  if (!graph) return std::unexpected(std::move(graph.error()));
  return analyses::find_import_cycles(**graph);
}

std::expected<analyses::ImpactReport, core::AtlasError> Vurav::analyze_function_impact(
    std::string_view qualified_name) {
  core::log::Scope scope(kEngineLogTarget, "analyze_function_impact", {{"qualified_name", qualified_name}});
  return logged([&]() -> std::expected<analyses::ImpactReport, core::AtlasError> {
    if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
    auto calls = call_graph();
    if (!calls) return std::unexpected(std::move(calls.error()));
    auto endpoints = endpoint_refs();
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));
    return analyses::analyze_function_impact(**calls, **endpoints, qualified_name);
  }());
}

std::expected<analyses::ImpactReport, core::AtlasError> Vurav::analyze_file_impact(std::string_view file_path) {
  core::log::Scope scope(kEngineLogTarget, "analyze_file_impact", {{"file_path", file_path}});
  return logged([&]() -> std::expected<analyses::ImpactReport, core::AtlasError> {
    if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
    auto graph = import_graph();
    if (!graph) return std::unexpected(std::move(graph.error()));
    return analyses::analyze_file_impact(**graph, file_path);
  }());
}

std::expected<std::vector<analyses::DuplicateMatch>, core::AtlasError> Vurav::find_duplicates() {
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  auto artifacts = all_artifacts();
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  return analyses::detect_duplicates(**artifacts);
}

std::expected<std::vector<DetectedPattern>, core::AtlasError> Vurav::detect_patterns() {
  core::log::Scope scope(kEngineLogTarget, "detect_patterns");
  return logged([&]() -> std::expected<std::vector<DetectedPattern>, core::AtlasError> {
    if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<DetectedPattern> patterns;
    bool none_indexed = false;
    // Detected afresh from the new index where another process gave the name a new file meanwhile.
    auto stored = write_where_named([&]() -> std::expected<void, core::AtlasError> {
      auto loaded = all_artifacts();
      if (!loaded) return std::unexpected(loaded.error());
      const std::vector<Artifact>& artifacts = **loaded;
      patterns.clear();
      none_indexed = artifacts.empty();
      if (none_indexed) {
        TOVIK_EVENT(Level::Info, kEngineLogTarget, "No artifacts found, skipping pattern detection");
        return {};
      }
      TOVIK_EVENT(Level::Debug, kEngineLogTarget, "Retrieved artifacts for pattern detection",
                  {"artifact_count", artifacts.size()});
      patterns = analyses::detect_architectural_patterns(artifacts, kMinPatternConfidence);
      // Nothing kept is made of the patterns table, so what was kept before this write stays valid
      // after it, unless another connection committed in between (which moves `data_version`; the
      // write sees any commit made before it, so none can hide between the two stamps).
      const std::optional<storage::ChangeStamp> before = repository_.change_stamp();
      if (auto ok = repository_.store_patterns(patterns); !ok) return std::unexpected(std::move(ok.error()));
      const std::optional<storage::ChangeStamp> after = repository_.change_stamp();
      if (before && after && before->data_version == after->data_version &&
          before->schema_version == after->schema_version) {
        carry_caches_over(*before, *after);
      }
      return {};
    });
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (none_indexed) return patterns;
    TOVIK_EVENT(Level::Info, kEngineLogTarget, "Detected patterns", {"pattern_count", patterns.size()});
    return patterns;
  }());
}

std::expected<std::vector<DetectedPattern>, core::AtlasError> Vurav::get_patterns() {
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  return repository_.load_patterns();
}

}  // namespace tovik::atlas
