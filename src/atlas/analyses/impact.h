// Impact ("blast radius") of a change. The function form walks the call graph towards callers and
// finds the FastAPI endpoints that reach the function; the file form walks the import graph
// towards importers. Both give counters, a risk level, a one-line summary and the affected items.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/graph/call_graph.h"
#include "atlas/graph/import_graph.h"

namespace tovik::atlas::analyses {

/// In severity order.
enum class RiskLevel : uint8_t { None = 0, Low = 1, Medium = 2, High = 3, Critical = 4 };

/// "none", "low", "medium", "high" or "critical".
std::string_view risk_level_name(RiskLevel level);

enum class ImpactType : uint8_t {
  DirectCaller = 0,
  TransitiveCaller = 1,
  DirectImporter = 2,
  TransitiveImporter = 3,
  /// No analysis produces it.
  TestCoverage = 4,
  ApiExposure = 5,
};

/// e.g. "direct_caller", "api_exposure".
std::string_view impact_type_text(ImpactType type);

/// How many call or import steps the impact walks follow.
inline constexpr uint64_t kMaxImpactDepth = 10;

struct AffectedItem {
  /// A caller's or endpoint's qualified name, or (file form) the importing file.
  std::string qualified_name;
  /// The item's file; in the file form the same text as `qualified_name`.
  std::string file_path;
  /// Never set by either form.
  std::optional<uint64_t> line_number;
  ImpactType impact_type = ImpactType::DirectCaller;
  /// 1 direct, 2 transitive (whatever the real depth), 0 for an endpoint.
  uint64_t distance = 0;

  bool operator==(const AffectedItem&) const = default;
};

struct ImpactReport {
  /// The name or path analysed, exactly as given.
  std::string target;
  RiskLevel risk_level = RiskLevel::None;
  uint64_t direct_callers = 0;
  uint64_t transitive_callers = 0;
  uint64_t direct_importers = 0;
  uint64_t transitive_importers = 0;
  /// Affected items whose file looks like a test ("test_" or "_test.py" in it); items, not files.
  uint64_t test_files = 0;
  uint64_t api_endpoints = 0;
  /// e.g. "Change to 'app.db.get_session' affects: 2 direct caller(s) [Risk: low]".
  std::string summary;
  /// Direct items first, then transitive ones nearest first, then endpoints in artifact order.
  std::vector<AffectedItem> affected_items;
};

/// The file reported for `name`: the calling function's file of the first edge (in load order)
/// whose caller is `name`; when `name` calls nothing, that of the first edge that calls it; ""
/// when no edge names it.
std::string find_file_for_symbol(const CallGraph& calls, std::string_view name);

/// The function form for `target` (a qualified name). `endpoints` are the index's endpoint
/// artifacts in index order, which is all the form reads of the artifacts.
ImpactReport analyze_function_impact(const CallGraph& calls, std::span<const EndpointRef> endpoints,
                                     std::string_view target);

/// The file form for `file` (a path exactly as stored).
ImpactReport analyze_file_impact(const ImportGraph& imports, std::string_view file);

}  // namespace tovik::atlas::analyses
