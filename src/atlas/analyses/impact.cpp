// Both impact forms and their shared risk and summary rules.
//
// An endpoint exposes the target when a forward walk of at most kMaxImpactDepth calls from the
// endpoint reaches it. Breadth-first walks find shortest distances, so that holds exactly when
// the endpoint is within kMaxImpactDepth calls of the target, i.e. when it is among the target's
// transitive callers, which the analysis has already computed: one set lookup per endpoint
// replaces a walk per endpoint.
#include "atlas/analyses/impact.h"

#include <unordered_set>

#include <fmt/format.h>

#include "atlas/analyses/dependents.h"

namespace tovik::atlas::analyses {
namespace {

// This is a substring test on the whole path. "tests/test_api.py" and "users_test.py" match, and
// so does "latest_values.py", because "latest_" contains "test_".
bool looks_like_test_file(std::string_view path) {
  return path.find("test_") != std::string_view::npos || path.find("_test.py") != std::string_view::npos;
}

// Any exposed endpoint gives Critical whatever the counts. Otherwise either sum decides: 2 direct
// plus 1 transitive caller makes 3, which is Medium; 9 is still Medium; 10 gives High.
RiskLevel risk_of(const ImpactReport& r) {
  const uint64_t callers = r.direct_callers + r.transitive_callers;
  const uint64_t importers = r.direct_importers + r.transitive_importers;
  if (r.api_endpoints > 0) return RiskLevel::Critical;
  if (callers >= 10 || importers >= 10) return RiskLevel::High;
  if (callers >= 3 || importers >= 3) return RiskLevel::Medium;
  if (callers >= 1 || importers >= 1) return RiskLevel::Low;
  return RiskLevel::None;
}

struct SummaryPart {
  uint64_t count;
  std::string_view label;
};

// Zero counts are left out and the rest are joined with ", " in the given order, e.g. "2 direct
// caller(s), 1 test file(s)".
std::string summary_of(const ImpactReport& r, std::span<const SummaryPart> candidates) {
  std::string parts;
  for (const SummaryPart& part : candidates) {
    if (part.count == 0) continue;
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{} {}", part.count, part.label);
  }
  const std::string_view risk = risk_level_name(r.risk_level);
  // Parts are empty only when every listed counter is zero. In that case risk_of also saw no
  // callers, importers or endpoints, so the level shown is "none".
  if (parts.empty()) return fmt::format("Change to '{}' has no detected impact ({})", r.target, risk);
  return fmt::format("Change to '{}' affects: {} [Risk: {}]", r.target, parts, risk);
}

}  // namespace

std::string_view risk_level_name(RiskLevel level) {
  switch (level) {
    case RiskLevel::None: return "none";
    case RiskLevel::Low: return "low";
    case RiskLevel::Medium: return "medium";
    case RiskLevel::High: return "high";
    case RiskLevel::Critical: return "critical";
  }
  // Reached only for a value outside the five enumerators.
  return "none";
}

std::string_view impact_type_text(ImpactType type) {
  switch (type) {
    case ImpactType::DirectCaller: return "direct_caller";
    case ImpactType::TransitiveCaller: return "transitive_caller";
    case ImpactType::DirectImporter: return "direct_importer";
    case ImpactType::TransitiveImporter: return "transitive_importer";
    case ImpactType::TestCoverage: return "test_coverage";
    case ImpactType::ApiExposure: return "api_exposure";
  }
  // Reached only for a value outside the six enumerators.
  return "direct_caller";
}

std::string find_file_for_symbol(const CallGraph& calls, std::string_view name) {
  // A function's own edges say where it lives; an edge that calls it only says where its caller
  // lives, so that is the fallback for a name that calls nothing.
  if (auto own = calls.caller_edges(name); !own.empty()) return std::string(calls.caller_file(own.front()));
  if (auto incoming = calls.callee_edges(name); !incoming.empty()) {
    return std::string(calls.caller_file(incoming.front()));
  }
  // An empty path never looks like a test file, so such callers add nothing to test_files.
  return {};
}

ImpactReport analyze_function_impact(const CallGraph& calls, std::span<const EndpointRef> endpoints,
                                     std::string_view target) {
  ImpactReport report;
  report.target = std::string(target);

  // Direct callers are remembered so the transitive pass skips names already listed. Direct
  // callers get distance 1, and transitive ones get 2 whatever their real depth.
  std::unordered_set<std::string_view> direct;
  for (std::string_view caller : calls.callers_of(target)) {
    direct.insert(caller);
    report.affected_items.push_back(
        AffectedItem{std::string(caller), find_file_for_symbol(calls, caller), std::nullopt, ImpactType::DirectCaller, 1});
    ++report.direct_callers;
  }

  // The result serves twice: as the transitive list and as the set that endpoints are checked
  // against.
  const std::vector<std::string> reaching = calls.transitive_callers(target, kMaxImpactDepth);
  for (const std::string& caller : reaching) {
    if (direct.contains(caller)) continue;
    report.affected_items.push_back(
        AffectedItem{caller, find_file_for_symbol(calls, caller), std::nullopt, ImpactType::TransitiveCaller, 2});
    ++report.transitive_callers;
  }

  // Tests are counted before endpoint items are appended, so endpoints never add to test_files.
  for (const AffectedItem& item : report.affected_items) {
    if (looks_like_test_file(item.file_path)) ++report.test_files;
  }

  // These are views into reaching, which lives until the function returns. Every endpoint found
  // here was already listed above as a direct or transitive caller, so it appears twice among the
  // items.
  const std::unordered_set<std::string_view> reaching_set(reaching.begin(), reaching.end());
  for (const EndpointRef& endpoint : endpoints) {
    // The endpoint's name must equal a caller's qualified name exactly. A repeated endpoint entry
    // is added once per entry.
    if (!reaching_set.contains(endpoint.qualified_name)) continue;
    report.affected_items.push_back(
        AffectedItem{endpoint.qualified_name, endpoint.file_path, std::nullopt, ImpactType::ApiExposure, 0});
    ++report.api_endpoints;
  }

  report.risk_level = risk_of(report);
  const SummaryPart parts[] = {{report.direct_callers, "direct caller(s)"},
                               {report.transitive_callers, "transitive caller(s)"},
                               {report.test_files, "test file(s)"},
                               {report.api_endpoints, "API endpoint(s)"}};
  report.summary = summary_of(report, parts);
  return report;
}

ImpactReport analyze_file_impact(const ImportGraph& imports, std::string_view file) {
  ImpactReport report;
  report.target = std::string(file);

  std::unordered_set<std::string_view> direct;
  // The lookup uses the owned string key. A file that nobody imports leaves both lists empty,
  // because the walk also returns nothing for a file missing from the map.
  if (auto it = imports.importers_by_file.find(report.target); it != imports.importers_by_file.end()) {
    for (const std::string& importer : it->second) {
      direct.insert(importer);
      report.affected_items.push_back(AffectedItem{importer, importer, std::nullopt, ImpactType::DirectImporter, 1});
      ++report.direct_importers;
      if (looks_like_test_file(importer)) ++report.test_files;
    }
  }

  // The walk lists the direct importers first too, and the direct set filters them out. This keeps
  // each importer, and its test count, to a single item.
  for (std::string& importer : transitive_importers(imports, file)) {
    if (direct.contains(importer)) continue;
    if (looks_like_test_file(importer)) ++report.test_files;
    report.affected_items.push_back(AffectedItem{importer, importer, std::nullopt, ImpactType::TransitiveImporter, 2});
    ++report.transitive_importers;
  }

  report.risk_level = risk_of(report);
  const SummaryPart parts[] = {{report.direct_importers, "direct importer(s)"},
                               {report.transitive_importers, "transitive importer(s)"},
                               {report.test_files, "test file(s)"}};
  report.summary = summary_of(report, parts);
  return report;
}

}  // namespace tovik::atlas::analyses
