// The bounded breadth-first walk shared by dependents and dependencies; only the map differs.
#include "atlas/analyses/dependents.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tovik::atlas::analyses {
namespace {

using FileMap = std::unordered_map<std::string, std::vector<std::string>>;

std::vector<std::string> bounded_walk(const FileMap& map, std::string_view start) {
  std::vector<std::string> result;
  if (!map.contains(std::string(start))) return result;
  // Views into the map's own lists (and the argument), which outlive the walk.
  std::unordered_set<std::string_view> visited{start};
  std::deque<std::pair<std::string_view, uint64_t>> queue{{start, 0}};
  while (!queue.empty()) {
    const auto [file, depth] = queue.front();
    queue.pop_front();
    if (depth >= kMaxImportDepth) continue;
    const auto it = map.find(std::string(file));
    if (it == map.end()) continue;
    for (const std::string& next : it->second) {
      if (!visited.insert(next).second) continue;
      result.push_back(next);
      queue.emplace_back(next, depth + 1);
    }
  }
  return result;
}

}  // namespace

std::vector<std::string> transitive_importers(const ImportGraph& graph, std::string_view file) {
  return bounded_walk(graph.importers_by_file, file);
}

std::vector<std::string> transitive_imports(const ImportGraph& graph, std::string_view file) {
  return bounded_walk(graph.imports_by_file, file);
}

}  // namespace tovik::atlas::analyses
