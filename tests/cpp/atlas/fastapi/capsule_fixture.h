// In-memory artifacts and call graphs for the capsule tests: an artifact is named by its
// qualified name, and its file and module follow from it unless a test sets them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/graph/call_graph.h"

namespace tovik::atlas::fastapi::testing {

/// An artifact of `kind` whose module is everything before the last "." of `qualified`.
inline Artifact artifact(std::string qualified, ArtifactKind kind = ArtifactKind::Function, int64_t line = 1) {
  Artifact a;
  const size_t dot = qualified.rfind('.');
  a.module_path = dot == std::string::npos ? std::string() : qualified.substr(0, dot);
  a.symbol_name = dot == std::string::npos ? qualified : qualified.substr(dot + 1);
  a.qualified_name = std::move(qualified);
  a.kind = kind;
  a.file_path = a.module_path;
  for (char& c : a.file_path) {
    if (c == '.') c = '/';
  }
  a.file_path += ".py";
  a.line_start = line;
  a.line_end = line + 2;
  return a;
}

/// An endpoint with a verb and a route path.
inline Artifact endpoint(std::string qualified, std::optional<std::string> method, std::optional<std::string> route,
                         int64_t line = 1) {
  Artifact a = artifact(std::move(qualified), ArtifactKind::Endpoint, line);
  a.http_method = std::move(method);
  a.route_path = std::move(route);
  return a;
}

inline CallGraph calls(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<CallEdge> edges;
  int64_t line = 1;
  for (const auto& [caller, callee] : pairs) {
    edges.push_back(CallEdge{caller, callee, "m.py", line++, CallType::Direct});
  }
  return CallGraph::from_edges(std::move(edges));
}

}  // namespace tovik::atlas::fastapi::testing
