// Building the file-level import graph from the stored edges.
#include "atlas/graph/import_graph.h"

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "atlas/storage/repository.h"

namespace tovik::atlas {
namespace {

// Builds one direction of the file graph: each value once per key, in first-seen order. Files are
// numbered as they are met and pairs are de-duplicated by their numbers; the texts are only
// copied into the map once per distinct pair.
class DistinctLists {
 public:
  DistinctLists(const std::vector<std::string_view>& names, size_t edge_count) : names_(names), lists_(names.size()) {
    seen_.reserve(edge_count);
  }
  void add(uint32_t key, uint32_t value) {
    if (seen_.insert((static_cast<uint64_t>(key) << 32) | value).second) lists_[key].push_back(value);
  }
  void write_to(std::unordered_map<std::string, std::vector<std::string>>& map) const {
    for (uint32_t key = 0; key < lists_.size(); ++key) {
      if (lists_[key].empty()) continue;
      std::vector<std::string>& values = map[std::string(names_[key])];
      values.reserve(lists_[key].size());
      for (uint32_t value : lists_[key]) values.emplace_back(names_[value]);
    }
  }

 private:
  const std::vector<std::string_view>& names_;
  std::vector<std::vector<uint32_t>> lists_;
  std::unordered_set<uint64_t> seen_;
};

}  // namespace

ImportGraph ImportGraph::from_edges(std::vector<ImportEdge> edges) {
  ImportGraph graph;
  graph.edges = std::move(edges);
  // Views of the edges' own texts, which stay in place while the graph is built.
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<std::string_view> names;
  auto id_of = [&](const std::string& file) {
    auto [it, added] = ids.try_emplace(file, static_cast<uint32_t>(names.size()));
    if (added) names.push_back(file);
    return it->second;
  };
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  pairs.reserve(graph.edges.size());
  for (const ImportEdge& edge : graph.edges) {
    const uint32_t source = id_of(edge.source_file);
    pairs.emplace_back(source, id_of(edge.target_file));
  }
  DistinctLists importers(names, pairs.size());
  DistinctLists imports(names, pairs.size());
  for (const auto& [source, target] : pairs) {
    importers.add(target, source);
    imports.add(source, target);
  }
  graph.importers_by_file.reserve(names.size());
  graph.imports_by_file.reserve(names.size());
  importers.write_to(graph.importers_by_file);
  imports.write_to(graph.imports_by_file);
  return graph;
}

std::expected<ImportGraph, core::AtlasError> ImportGraph::load(storage::Repository& repository) {
  auto edges = repository.load_import_edges();
  if (!edges) return std::unexpected(std::move(edges.error()));
  return from_edges(std::move(*edges));
}

}  // namespace tovik::atlas
