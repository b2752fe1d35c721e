// Dependents and dependencies of a file over the import graph: the files that import it, or that
// it imports, directly or through up to `kMaxImportDepth` import steps. File texts are matched
// exactly as the scan stored them; no path is normalised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/graph/import_graph.h"

namespace tovik::atlas::analyses {

/// How many import steps the bounded walks follow; files at this distance are reported but not
/// expanded.
inline constexpr uint64_t kMaxImportDepth = 10;

/// Every file that imports `file` within 1 to kMaxImportDepth steps, each once, nearest first
/// (breadth-first, each file's importers in the graph's order). `file` itself never appears.
std::vector<std::string> transitive_importers(const ImportGraph& graph, std::string_view file);

/// Every file that `file` imports within 1 to kMaxImportDepth steps, in the same order rules.
std::vector<std::string> transitive_imports(const ImportGraph& graph, std::string_view file);

}  // namespace tovik::atlas::analyses
