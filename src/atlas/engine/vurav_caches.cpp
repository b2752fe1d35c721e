// The engine's accessors of what it keeps from the index between calls (see StampedCache).
#include "atlas/engine/vurav.h"

namespace tovik::atlas {

std::expected<std::shared_ptr<const CallGraph>, core::AtlasError> Vurav::call_graph() {
  return call_graph_cache_.get(repository_);
}

std::expected<std::shared_ptr<const std::vector<Artifact>>, core::AtlasError> Vurav::all_artifacts() {
  return artifact_cache_.get(repository_);
}

std::expected<std::shared_ptr<const std::vector<EndpointRef>>, core::AtlasError> Vurav::endpoint_refs() {
  return endpoint_cache_.get(repository_);
}

std::expected<std::shared_ptr<const ImportGraph>, core::AtlasError> Vurav::import_graph() {
  return import_graph_cache_.get(repository_);
}

std::expected<std::shared_ptr<const fastapi::CapsuleLookup>, core::AtlasError> Vurav::capsule_lookup() {
  auto artifacts = all_artifacts();
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  // The tables belong to the list they were built over: a list loaded afresh gets its own.
  if (!capsule_lookup_ || capsule_lookup_->owner != *artifacts) {
    capsule_lookup_ = std::make_shared<const fastapi::CapsuleLookup>(fastapi::CapsuleLookup::over(*artifacts));
  }
  return capsule_lookup_;
}

void Vurav::carry_caches_over(const storage::ChangeStamp& before, const storage::ChangeStamp& after) {
  call_graph_cache_.carry_over(before, after);
  import_graph_cache_.carry_over(before, after);
  artifact_cache_.carry_over(before, after);
  endpoint_cache_.carry_over(before, after);
  stored_hashes_.carry_over(before, after);
}

}  // namespace tovik::atlas
