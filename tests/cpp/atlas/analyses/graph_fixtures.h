// Small hand-built inputs for the analysis tests: an import graph from (importer, imported) pairs
// built the way the index load builds it, a call graph from (caller, callee, file) triples in load
// order, and artifacts with just the fields the analyses read.
#pragma once

#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/graph/call_graph.h"
#include "atlas/graph/import_graph.h"

namespace tovik::atlas::analyses::testing {

/// The pairs become edges in the given order (the load's order); each map lists a file once per
/// key, in first-seen order.
inline ImportGraph import_graph_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ImportGraph graph;
  std::unordered_set<std::string> seen;
  int64_t line = 1;
  for (const auto& [source, target] : pairs) {
    graph.edges.push_back(ImportEdge{source, target, target, ImportType::Module, line++, std::nullopt, false});
    if (!seen.insert(source + '\0' + target).second) continue;
    graph.imports_by_file[source].push_back(target);
    graph.importers_by_file[target].push_back(source);
  }
  return graph;
}

struct Call {
  std::string caller;
  std::string callee;
  std::string file = "m.py";
};

/// Edges in the order given, which tests keep sorted by caller as the load does.
inline CallGraph call_graph_of(const std::vector<Call>& calls) {
  std::vector<CallEdge> edges;
  int64_t line = 1;
  for (const Call& c : calls) edges.push_back(CallEdge{c.caller, c.callee, c.file, line++, CallType::Direct});
  return CallGraph::from_edges(std::move(edges));
}

inline Artifact artifact(std::string qualified_name, ArtifactKind kind, std::string file_path = "app/m.py",
                         int64_t line = 1) {
  Artifact a;
  const size_t dot = qualified_name.rfind('.');
  a.symbol_name = dot == std::string::npos ? qualified_name : qualified_name.substr(dot + 1);
  a.qualified_name = std::move(qualified_name);
  a.kind = kind;
  a.file_path = std::move(file_path);
  a.line_start = line;
  a.line_end = line + 1;
  return a;
}

}  // namespace tovik::atlas::analyses::testing
