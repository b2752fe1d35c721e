// Building the file-level import graph from the stored edges.
#include "atlas/graph/import_graph.h"

#include <unordered_set>

#include <fmt/format.h>

#include "atlas/storage/repository.h"

namespace tovik::atlas {
namespace {

// Builds one direction of the file graph: each value once per key, in first-seen order.
class DistinctLists {
 public:
  explicit DistinctLists(std::unordered_map<std::string, std::vector<std::string>>& map) : map_(map) {}
  void add(const std::string& key, const std::string& value) {
    // Length-prefixed so that no two (key, value) pairs share a text.
    if (seen_.insert(fmt::format("{}:{}{}", key.size(), key, value)).second) map_[key].push_back(value);
  }

 private:
  std::unordered_map<std::string, std::vector<std::string>>& map_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

ImportGraph ImportGraph::from_edges(std::vector<ImportEdge> edges) {
  ImportGraph graph;
  graph.edges = std::move(edges);
  DistinctLists importers(graph.importers_by_file);
  DistinctLists imports(graph.imports_by_file);
  for (const ImportEdge& edge : graph.edges) {
    importers.add(edge.target_file, edge.source_file);
    imports.add(edge.source_file, edge.target_file);
  }
  return graph;
}

std::expected<ImportGraph, core::AtlasError> ImportGraph::load(storage::Repository& repository) {
  auto edges = repository.load_import_edges();
  if (!edges) return std::unexpected(std::move(edges.error()));
  return from_edges(std::move(*edges));
}

}  // namespace tovik::atlas
