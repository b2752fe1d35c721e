// The kept artifact list, the check that it still matches the index, and the engine's accessor.
#include "atlas/engine/artifact_cache.h"

#include "atlas/engine/vurav.h"

namespace tovik::atlas {

std::expected<std::shared_ptr<const std::vector<Artifact>>, core::AtlasError> ArtifactCache::get(
    storage::Repository& repository) {
  std::optional<storage::ChangeStamp> now = repository.change_stamp();
  if (artifacts_ && now && stamp_ == now) return artifacts_;
  clear();
  auto loaded = repository.load_artifacts();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto artifacts = std::make_shared<const std::vector<Artifact>>(std::move(*loaded));
  // The load writes nothing, so the stamp read before it still describes what was read.
  if (now) {
    stamp_ = now;
    artifacts_ = artifacts;
  }
  return artifacts;
}

void ArtifactCache::clear() {
  stamp_.reset();
  artifacts_.reset();
}

std::expected<std::shared_ptr<const std::vector<Artifact>>, core::AtlasError> Vurav::all_artifacts() {
  return artifact_cache_.get(repository_);
}

}  // namespace tovik::atlas
