// ImportGraph: every stored import edge plus the file-level graph they form, in both directions.
// Each map holds a file once per key, in the order it was first seen, however many import
// statements join the two files.
#pragma once

#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "atlas/records/import_edge.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

namespace storage {
class Repository;
}

struct ImportGraph {
  /// Every row of `imports`, ordered by source file, then line.
  std::vector<ImportEdge> edges;
  /// Target file -> the distinct files that import it, e.g. "app/models.py" -> {"app/main.py"}.
  std::unordered_map<std::string, std::vector<std::string>> importers_by_file;
  /// Source file -> the distinct files it imports.
  std::unordered_map<std::string, std::vector<std::string>> imports_by_file;

  /// The file graph of `edges`, which are kept in their order.
  static ImportGraph from_edges(std::vector<ImportEdge> edges);
  /// Every stored import edge with the file graph built from them; a statement or row failure is a
  /// `Database` error ("prepare" or "read_row") and no graph.
  static std::expected<ImportGraph, core::AtlasError> load(storage::Repository& repository);
};

}  // namespace tovik::atlas
