// ArtifactCache: every artifact of the index in index order (by file path, then start line),
// loaded once and kept between requests for as long as the index holds the same rows, so the
// endpoint evidence bundle does not decode the whole `artifacts` table on every call. It follows
// the call graph's cache: the list is kept with the index's change stamp at load time, and a stamp
// that moved, or one that cannot be read, means a fresh load.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/storage/repository.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

class ArtifactCache {
 public:
  /// Every artifact of `repository` as it is now: the kept list while the change stamp is
  /// unchanged, otherwise a fresh `load_artifacts` (kept when the stamp could be read).
  std::expected<std::shared_ptr<const std::vector<Artifact>>, core::AtlasError> get(storage::Repository& repository);

  /// Drops the kept list; the next `get` loads.
  void clear();

 private:
  std::optional<storage::ChangeStamp> stamp_;
  std::shared_ptr<const std::vector<Artifact>> artifacts_;
};

}  // namespace tovik::atlas
