// The depth-first search of the import cycles, run with an explicit stack so that a long import
// chain cannot exhaust the call stack; it visits files and reports cycles exactly as the
// recursive form would. Files are numbered once so that the search works on small integers.
#include "atlas/analyses/cycles.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace tovik::atlas::analyses {
namespace {

// The file graph with each file as a number, in first-seen order over the edges.
struct NumberedGraph {
  std::vector<std::string_view> files;
  std::vector<std::vector<uint32_t>> imports;
};

NumberedGraph number_files(const ImportGraph& graph) {
  NumberedGraph g;
  std::unordered_map<std::string_view, uint32_t> ids;
  auto id_of = [&](std::string_view file) {
    auto [it, added] = ids.try_emplace(file, static_cast<uint32_t>(g.files.size()));
    if (added) g.files.push_back(file);
    return it->second;
  };
  for (const ImportEdge& edge : graph.edges) {
    id_of(edge.source_file);
    id_of(edge.target_file);
  }
  // Keys and members of the map that no edge names (a graph built by hand) still count as files.
  for (const auto& [source, targets] : graph.imports_by_file) {
    id_of(source);
    for (const std::string& target : targets) id_of(target);
  }
  g.imports.resize(g.files.size());
  for (uint32_t id = 0; id < g.files.size(); ++id) {
    const auto it = graph.imports_by_file.find(std::string(g.files[id]));
    if (it == graph.imports_by_file.end()) continue;
    for (const std::string& target : it->second) g.imports[id].push_back(ids.at(target));
  }
  return g;
}

}  // namespace

std::vector<ImportCycle> find_import_cycles(const ImportGraph& graph) {
  const NumberedGraph g = number_files(graph);
  const size_t n = g.files.size();
  std::vector<bool> visited(n, false);
  // Position of each file on the current path, or -1 when it is not on it.
  std::vector<int64_t> path_position(n, -1);
  std::vector<uint32_t> path;
  struct Frame {
    uint32_t file;
    size_t next_import;
  };
  std::vector<Frame> frames;
  std::vector<ImportCycle> cycles;

  auto enter = [&](uint32_t file) {
    visited[file] = true;
    path_position[file] = static_cast<int64_t>(path.size());
    path.push_back(file);
    frames.push_back(Frame{file, 0});
  };

  for (uint32_t start = 0; start < n; ++start) {
    if (visited[start]) continue;
    enter(start);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      const std::vector<uint32_t>& imports = g.imports[frame.file];
      if (frame.next_import == imports.size()) {
        path_position[frame.file] = -1;
        path.pop_back();
        frames.pop_back();
        continue;
      }
      const uint32_t next = imports[frame.next_import++];
      if (!visited[next]) {
        enter(next);
      } else if (path_position[next] >= 0) {
        ImportCycle cycle;
        for (size_t i = static_cast<size_t>(path_position[next]); i < path.size(); ++i) {
          cycle.emplace_back(g.files[path[i]]);
        }
        cycles.push_back(std::move(cycle));
      }
    }
  }
  return cycles;
}

}  // namespace tovik::atlas::analyses
