// Link lists of the scaling findings engine: the environment reads made on behalf of each Pydantic
// settings class in its module, and the calls made to each endpoint from test code.
#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "atlas/fastapi/scaling_vocabulary.h"
#include "core/unicode_text.h"

namespace tovik::atlas::fastapi {
namespace {

/// Test code: a path holding "/tests/" or "\tests\", or a file name (the last "/"-separated
/// component) starting with "test_" or ending with "_test.py", all compared lower-cased.
bool is_test_file(std::string_view caller_file) {
  const std::string lowered = core::to_lower_full(caller_file);
  if (lowered.find("/tests/") != std::string::npos || lowered.find("\\tests\\") != std::string::npos) return true;
  // The last component, as a path reads: trailing "/" and "." components do not count; ".." is no
  // file name.
  std::string_view path = lowered;
  while (true) {
    if (path.ends_with("/")) {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  std::string_view file_name = path;
  if (const size_t slash = file_name.rfind('/'); slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  if (file_name == "..") file_name = {};
  return file_name.starts_with("test_") || (file_name.size() >= 8 && file_name.ends_with("_test.py"));
}

/// ".name" of every method of each module, each once: the suffixes every settings class of that
/// module shares. Built once per call, when the first settings class is met.
std::unordered_map<std::string_view, std::vector<std::string>> method_suffixes_by_module(
    std::span<const AnalyzedDefinition> definitions) {
  std::unordered_map<std::string_view, std::vector<std::string>> by_module;
  for (const AnalyzedDefinition& m : definitions) {
    if (m.definition.kind == parser::DefinitionKind::Method) by_module[m.module_path].push_back("." + m.definition.name);
  }
  for (auto& [module, suffixes] : by_module) {
    std::ranges::sort(suffixes);
    suffixes.erase(std::unique(suffixes.begin(), suffixes.end()), suffixes.end());
  }
  return by_module;
}

}  // namespace

void settings_env_links_section(const ScalingInputs& in, FastapiScalingReport& report) {
  // Edges by exact caller file, in load order: an edge can only belong to a settings class of its
  // own file, so this gives the same edges as examining the whole list for every class.
  std::unordered_map<std::string_view, std::vector<size_t>> by_file;
  std::unordered_map<std::string_view, std::vector<std::string>> method_suffixes;
  bool indexed = false;
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& s = in.definitions[i];
    if (!has_base(s.definition, "BaseSettings")) continue;
    if (!indexed) {
      const std::vector<CallEdge>& edges = in.graph.edges();
      for (size_t p = 0; p < edges.size(); ++p) by_file[edges[p].caller_file].push_back(p);
      method_suffixes = method_suffixes_by_module(in.definitions);
      indexed = true;
    }
    // The suffixes: ".name" of the class and of every method of its module.
    const std::string own = "." + s.definition.name;
    const auto methods = method_suffixes.find(s.module_path);
    auto has_suffix = [&](const std::string& caller) {
      return caller.ends_with(own) ||
             (methods != method_suffixes.end() &&
              std::ranges::any_of(methods->second, [&](const std::string& suffix) { return caller.ends_with(suffix); }));
    };

    std::vector<CallHit> hits;
    if (auto it = by_file.find(s.file_path); it != by_file.end()) {
      const std::vector<CallEdge>& edges = in.graph.edges();
      for (size_t p : it->second) {
        const CallEdge& edge = edges[p];
        const std::string& caller = edge.caller_qualified_name;
        if (!caller.starts_with(s.module_path)) continue;
        if (!has_suffix(caller)) continue;
        for (const CallPattern& pattern : in.policy.env_call_patterns) {
          if (pattern_matches(pattern, edge.callee_qualified_name)) {
            hits.push_back(CallHit{edge.callee_qualified_name, pattern.pattern, pattern.category, pattern.severity});
          }
        }
      }
    }
    if (!hits.empty()) report.config_env_links.push_back(ConfigEnvLink{in.qualified[i], s.file_path, std::move(hits)});
  }
}

void test_links_section(const ScalingInputs& in, FastapiScalingReport& report) {
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_endpoint(d.definition)) continue;
    const std::string& q = in.qualified[i];
    std::vector<const CallEdge*> candidates = in.incoming_edges(q);
    const std::vector<const CallEdge*> by_bare_name = in.incoming_edges(d.definition.name);
    candidates.insert(candidates.end(), by_bare_name.begin(), by_bare_name.end());
    std::set<std::tuple<std::string_view, std::string_view, int64_t>> seen;
    for (const CallEdge* edge : candidates) {
      if (!is_test_file(edge->caller_file)) continue;
      if (!seen.emplace(edge->caller_qualified_name, edge->caller_file, edge->line_number).second) continue;
      report.test_links.push_back(EndpointTestLink{q, d.file_path, edge->caller_qualified_name, edge->caller_file,
                                                   static_cast<uint64_t>(edge->line_number)});
    }
  }
}

}  // namespace tovik::atlas::fastapi
