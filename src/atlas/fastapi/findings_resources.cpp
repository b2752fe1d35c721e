// Resource rules of the scaling findings engine: calls that create a configured resource kind in a
// scope the kind does not allow, inline in an endpoint, or in a dependency without a yield; then
// the lifespan map of where each kind is first created per module, and modules that use a kind
// needing lifespan handlers without defining any.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "atlas/fastapi/scaling_vocabulary.h"

namespace tovik::atlas::fastapi {
namespace {

/// One row of the kind table: the last rule written for a kind.
struct KindRule {
  std::string_view kind;
  const ResourceKindRule* rule;
};

/// Kinds in the order they first appear in `resources`, each with the last rule of its kind; the
/// rules of one definition are visited in this order, so findings are reproducible.
std::vector<KindRule> kind_table(const std::vector<ResourceKindRule>& resources) {
  std::vector<KindRule> table;
  for (const ResourceKindRule& rule : resources) {
    auto it = std::ranges::find(table, std::string_view(rule.kind), &KindRule::kind);
    if (it != table.end()) {
      it->rule = &rule;
    } else {
      table.push_back(KindRule{rule.kind, &rule});
    }
  }
  return table;
}

/// The first definition that created a kind in a module.
struct FirstUsage {
  std::string kind;
  std::string module;
  size_t definition;
};

bool starts_with_any(std::string_view text, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

void resource_sections(const ScalingInputs& in, FastapiScalingReport& report) {
  const DependencyRules& deps = in.policy.dependencies;
  const std::vector<KindRule> kinds = kind_table(deps.resources);
  // First usages in the order they were first recorded (the lifespan map keeps that order within
  // one required kind), with a set of (kind, module) pairs to keep only the first.
  std::vector<FirstUsage> first_usages;
  std::set<std::pair<std::string, std::string>, std::less<>> recorded;

  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    const std::vector<const CallEdge*> calls = in.outgoing_edges(in.qualified[i]);
    if (calls.empty()) continue;
    const ScopeKind scope = function_scope(d.definition);
    const std::string& q = in.qualified[i];
    for (const KindRule& entry : kinds) {
      const ResourceKindRule& rule = *entry.rule;
      if (!rule.module_prefixes.empty() && !starts_with_any(d.module_path, rule.module_prefixes)) continue;
      if (rule.create_call_patterns.empty()) continue;
      bool matched = false;
      for (const CallEdge* call : calls) {
        const std::string& callee = call->callee_qualified_name;
        for (const CallPattern& pattern : rule.create_call_patterns) {
          if (!pattern_matches(pattern, callee)) continue;
          matched = true;
          if (recorded.emplace(rule.kind, d.module_path).second) {
            first_usages.push_back(FirstUsage{rule.kind, d.module_path, i});
          }
          if (!rule.allowed_scopes.empty() && std::ranges::find(rule.allowed_scopes, scope) == rule.allowed_scopes.end()) {
            report.violations.push_back(located_violation(
                d, q, scope, rule.severity_outside_allowed,
                "Function '" + q + "' (scope " + std::string(scope_kind_label(scope)) + ") creates resource kind '" +
                    rule.kind + "' via call '" + callee + "' which is outside allowed_scopes",
                std::nullopt, "resource_scope"));
          }
          if (scope == ScopeKind::Endpoint && contains_text(deps.forbid_inline_resources_in_endpoints, rule.kind)) {
            report.violations.push_back(located_violation(
                d, q, ScopeKind::Endpoint, rule.severity_outside_allowed,
                "Endpoint '" + q + "' creates resource kind '" + rule.kind + "' inline via call '" + callee +
                    "' (consider moving creation into a dependency or background task)",
                std::nullopt, "inline_resource_in_endpoint"));
          }
        }
      }
      if (matched && scope == ScopeKind::Dependency && contains_text(deps.require_yield_for_kinds, rule.kind) &&
          !d.definition.has_yield()) {
        report.violations.push_back(located_violation(
            d, q, ScopeKind::Dependency, rule.severity_outside_allowed,
            "Function '" + q + "' manages resource kind '" + rule.kind +
                "' but does not use a yield-based pattern (consider FastAPI's yield dependencies)",
            std::nullopt, "resource_missing_yield"));
      }
    }
  }

  const LifespanRules& lifespan = in.policy.lifespan;
  if (!lifespan.enabled || lifespan.require_lifespan_for_kinds.empty()) return;
  std::set<std::string_view, std::less<>> lifespan_modules;
  for (const AnalyzedDefinition& d : in.definitions) {
    if (has_role(d.definition, parser::FastapiRole::Startup) || has_role(d.definition, parser::FastapiRole::Shutdown)) {
      lifespan_modules.insert(d.module_path);
    }
  }
  for (const std::string& kind : lifespan.require_lifespan_for_kinds) {
    for (const FirstUsage& usage : first_usages) {
      if (usage.kind != kind || contains_text(lifespan.ignore_modules, usage.module)) continue;
      const AnalyzedDefinition& first = in.definitions[usage.definition];
      const std::string& q = in.qualified[usage.definition];
      const bool has = lifespan_modules.contains(usage.module);
      report.lifespan_map.push_back(LifespanMapEntry{kind, usage.module, ResourceUsage{q, first.file_path}, has});
      if (!has) {
        report.violations.push_back(located_violation(
            first, q, ScopeKind::Lifespan, ScalingSeverity::High,
            "Module '" + usage.module + "' uses resource kind '" + kind + "' (first seen in '" + q +
                "') but defines no FastAPI lifespan handlers (startup/shutdown)",
            std::nullopt, "missing_lifespan_for_resource"));
      }
    }
  }
}

}  // namespace tovik::atlas::fastapi
