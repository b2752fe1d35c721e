// Import cycles: groups of files that import each other in a circle, found by one depth-first
// search over the import graph. Each back edge the search meets gives one cycle, listed in import
// order from the file the back edge points to; a file importing itself is a cycle of one.
#pragma once

#include <string>
#include <vector>

#include "atlas/graph/import_graph.h"

namespace tovik::atlas::analyses {

/// [F1, ..., Fk]: F1 imports F2, ..., Fk imports F1; F1 is not repeated at the end.
using ImportCycle = std::vector<std::string>;

/// The cycles in the order the search finds them. Files are visited in the order they first
/// appear among the graph's edges (importing file, then imported file), and each file's imports
/// in the graph's order, so the same graph always gives the same list.
std::vector<ImportCycle> find_import_cycles(const ImportGraph& graph);

}  // namespace tovik::atlas::analyses
