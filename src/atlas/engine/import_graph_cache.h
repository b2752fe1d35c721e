// ImportGraphCache: the engine's import graph, loaded from the index once and kept for as long as
// the index holds the same rows (the same change stamp as the call graph's cache), so repeated
// dependents, dependencies, cycle and file-impact questions do not reload the `imports` table. A
// failed load keeps nothing and returns the load's error.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "atlas/graph/import_graph.h"
#include "atlas/storage/repository.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

class ImportGraphCache {
 public:
  /// The graph of `repository`'s `imports` table as it is now: the kept one while the change
  /// stamp is unchanged, otherwise a fresh load (kept when the stamp could be read).
  std::expected<std::shared_ptr<const ImportGraph>, core::AtlasError> get(storage::Repository& repository);

 private:
  std::optional<storage::ChangeStamp> stamp_;
  std::shared_ptr<const ImportGraph> graph_;
};

}  // namespace tovik::atlas
