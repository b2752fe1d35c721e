// Small in-memory inputs for the scaling findings engine: definitions built in one line each and
// call graphs from tables of edges, so each test shows just the facts its rule reads.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/fastapi/analyzed_definitions.h"
#include "atlas/fastapi/scaling_findings.h"
#include "atlas/graph/call_graph.h"

namespace tovik::atlas::fastapi::testing {

using parser::FastapiRole;

/// One analysed definition: module "app.users" lives in "app/users.py" unless told otherwise.
class Def {
 public:
  Def(std::string_view module, std::string_view name) {
    a_.module_path = module;
    a_.definition.name = name;
    std::string file(module);
    std::ranges::replace(file, '.', '/');
    a_.file_path = file + ".py";
    a_.definition.line_start = 1;
    a_.definition.line_end = 2;
  }
  /// A route handler (role and tag), async unless told otherwise.
  Def& route(bool is_async = true) {
    a_.definition.fastapi_roles.push_back(FastapiRole::Route);
    a_.definition.tags.push_back("fastapi_route");
    a_.definition.is_async = is_async;
    return *this;
  }
  Def& role(FastapiRole r) {
    a_.definition.fastapi_roles.push_back(r);
    return *this;
  }
  Def& tags(std::initializer_list<std::string_view> tags) {
    for (std::string_view t : tags) a_.definition.tags.emplace_back(t);
    return *this;
  }
  Def& bases(std::initializer_list<std::string_view> bases) {
    a_.definition.kind = parser::DefinitionKind::Class;
    for (std::string_view b : bases) a_.definition.bases.emplace_back(b);
    return *this;
  }
  Def& method_of(std::string_view class_path) {
    a_.definition.kind = parser::DefinitionKind::Method;
    a_.definition.class_path = class_path;
    return *this;
  }
  Def& async(bool is_async = true) {
    a_.definition.is_async = is_async;
    return *this;
  }
  Def& yields() {
    a_.definition.contains_yield = true;
    return *this;
  }
  Def& lines(uint64_t start, uint64_t end) {
    a_.definition.line_start = start;
    a_.definition.line_end = end;
    return *this;
  }
  Def& file(std::string_view path) {
    a_.file_path = path;
    return *this;
  }
  /// A Pydantic model class with these counts.
  Def& model(std::optional<uint64_t> fields, std::optional<uint64_t> validators) {
    a_.definition.kind = parser::DefinitionKind::Class;
    a_.definition.tags.push_back("pydantic_model");
    a_.definition.field_count = fields;
    a_.definition.validator_count = validators;
    return *this;
  }
  /// A parameter: `Depends(target)` when `security` is false, `Security(target)` otherwise; no
  /// target when `target` is empty.
  Def& param(std::string_view name, std::string_view target, bool security = false) {
    parser::Parameter p;
    p.name = name;
    if (!target.empty()) p.dependency = std::string(target);
    p.is_dependency = true;
    p.is_security = security;
    a_.definition.parameters.push_back(std::move(p));
    return *this;
  }
  operator AnalyzedDefinition() const { return a_; }  // NOLINT: used in initializer lists

 private:
  AnalyzedDefinition a_;
};

/// One call edge; the caller's file defaults to the file of the caller's module, guessed as its
/// first two dotted components ("app.users.list" in "app/users.py").
inline CallEdge edge(std::string_view caller, std::string_view callee, int64_t line = 1, std::string_view file = {}) {
  CallEdge e;
  e.caller_qualified_name = caller;
  e.callee_qualified_name = callee;
  e.line_number = line;
  if (file.empty()) {
    std::string_view c = caller;
    const size_t first = c.find('.');
    const size_t second = first == std::string_view::npos ? first : c.find('.', first + 1);
    std::string f(c.substr(0, second));
    std::ranges::replace(f, '.', '/');
    e.caller_file = f + ".py";
  } else {
    e.caller_file = file;
  }
  return e;
}

/// A call graph over `edges`, put in load order (caller, then line) first.
inline CallGraph graph_of(std::vector<CallEdge> edges) {
  std::ranges::stable_sort(edges, [](const CallEdge& a, const CallEdge& b) {
    return std::tie(a.caller_qualified_name, a.line_number) < std::tie(b.caller_qualified_name, b.line_number);
  });
  return CallGraph::from_edges(std::move(edges));
}

/// A policy with every rule switched off and no patterns: tests switch on what they check.
inline FastapiScalingPolicy quiet_policy() {
  FastapiScalingPolicy p;
  p.version = "test";
  p.endpoints.warn_on_sync_handlers = false;
  p.routers.warn_on_direct_app_routes = false;
  p.middleware.warn_on_base_http_middleware = false;
  p.background_tasks.prefer_job_queues_for_heavy_tasks = false;
  return p;
}

inline CallPattern pattern(std::string_view text, bool prefix = true, std::vector<ScopeKind> forbidden = {},
                           std::vector<ScopeKind> allowed = {}) {
  CallPattern p;
  p.pattern = text;
  p.is_prefix_match = prefix;
  p.forbidden_scopes = std::move(forbidden);
  p.allowed_scopes = std::move(allowed);
  return p;
}

inline FastapiScalingReport run(const FastapiScalingPolicy& policy, const std::vector<AnalyzedDefinition>& defs,
                                std::vector<CallEdge> edges = {}) {
  const CallGraph graph = graph_of(std::move(edges));
  return collect_scaling_violations(policy, defs, graph);
}

inline std::vector<std::string> messages(const FastapiScalingReport& report) {
  std::vector<std::string> out;
  for (const ScalingViolation& v : report.violations) out.push_back(v.message);
  return out;
}

inline std::vector<std::string> categories(const FastapiScalingReport& report) {
  std::vector<std::string> out;
  for (const ScalingViolation& v : report.violations) out.push_back(v.category.value_or("<none>"));
  return out;
}

}  // namespace tovik::atlas::fastapi::testing
