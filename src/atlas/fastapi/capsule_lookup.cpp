// Building the capsule's lookup tables in one pass over the artifacts.
#include "atlas/fastapi/capsule_lookup.h"

#include <algorithm>

#include "atlas/fastapi/capsule_evidence.h"

namespace tovik::atlas::fastapi {

// One pass fills all three tables: every artifact enters `all`, models also enter `models`, and
// artifacts carrying the middleware tag are kept as pointers into `artifacts`, in list order.
CapsuleLookup CapsuleLookup::over(std::span<const Artifact> artifacts) {
  CapsuleLookup lookup;
  lookup.artifacts = artifacts;
  lookup.all.by_qualified_name.reserve(artifacts.size());
  for (const Artifact& artifact : artifacts) {
    lookup.all.add(artifact);
    if (artifact.kind == ArtifactKind::Model) lookup.models.add(artifact);
    if (std::ranges::find(artifact.tags, kMiddlewareTag) != artifact.tags.end()) lookup.middleware.push_back(&artifact);
  }
  return lookup;
}

// The tables are built over the vector before the shared pointer is moved into `owner`; moving the
// pointer leaves the vector where it is, so the span and pointers stay valid.
CapsuleLookup CapsuleLookup::over(std::shared_ptr<const std::vector<Artifact>> artifacts) {
  CapsuleLookup lookup = over(std::span<const Artifact>(*artifacts));
  lookup.owner = std::move(artifacts);
  return lookup;
}

}  // namespace tovik::atlas::fastapi
