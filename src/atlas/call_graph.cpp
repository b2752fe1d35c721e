// Loading the call graph and walking it against the direction of the calls.
#include "atlas/call_graph.h"

#include <deque>
#include <utility>

#include "atlas/storage/repository.h"
#include "atlas/storage/rows.h"

namespace tovik::atlas {

std::expected<CallGraph, core::AtlasError> CallGraph::load(storage::Repository& repository) {
  auto stmt = repository.connection().prepare(
      "SELECT caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type FROM calls "
      "ORDER BY caller_qualified_name, line_number");
  if (!stmt) return std::unexpected(stmt.error().to_atlas("prepare"));
  std::vector<CallEdge> edges;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().to_atlas("read_row"));
    if (!*row) break;
    auto edge = storage::call_edge_from_row(*stmt);
    if (!edge) return std::unexpected(core::AtlasError::database("read_row", std::move(edge.error())));
    edges.push_back(std::move(*edge));
  }
  return from_edges(std::move(edges));
}

CallGraph CallGraph::from_edges(std::vector<CallEdge> edges) {
  CallGraph graph;
  for (size_t i = 0; i < edges.size(); ++i) {
    const CallEdge& edge = edges[i];
    graph.callees[edge.caller_qualified_name].insert(edge.callee_qualified_name);
    graph.callers[edge.callee_qualified_name].insert(edge.caller_qualified_name);
    graph.caller_edges[edge.caller_qualified_name].push_back(i);
    graph.callee_edges[edge.callee_qualified_name].push_back(i);
  }
  graph.edges = std::move(edges);
  return graph;
}

std::vector<std::string_view> CallGraph::callers_of(std::string_view name) const {
  std::vector<std::string_view> out;
  auto it = callers.find(name);
  if (it == callers.end()) return out;
  out.reserve(it->second.size());
  for (const std::string& caller : it->second) out.emplace_back(caller);
  return out;
}

std::vector<std::string> CallGraph::transitive_callers(std::string_view name, uint64_t max_depth) const {
  std::vector<std::string> result;
  // Every name but the start is a set element of the graph, so views stay valid for the walk.
  std::unordered_set<std::string_view> visited{name};
  std::deque<std::pair<std::string_view, uint64_t>> queue{{name, 0}};
  while (!queue.empty()) {
    auto [current, depth] = queue.front();
    queue.pop_front();
    if (depth >= max_depth) continue;
    auto it = callers.find(current);
    if (it == callers.end()) continue;
    for (const std::string& caller : it->second) {
      if (!visited.insert(caller).second) continue;
      result.push_back(caller);
      queue.emplace_back(caller, depth + 1);
    }
  }
  return result;
}

}  // namespace tovik::atlas
