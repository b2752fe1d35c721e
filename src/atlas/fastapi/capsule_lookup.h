// CapsuleLookup: what the endpoint evidence bundle looks artifacts up in, built once over a list
// of artifacts so that every capsule over the same list reuses it: the candidate tables over every
// artifact and over the models, and the middleware artifacts in list order.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "atlas/fastapi/capsule_candidates.h"
#include "atlas/records/artifact.h"

namespace tovik::atlas::fastapi {

struct CapsuleLookup {
  /// The artifacts the tables view, in index order (by file path, then start line).
  std::span<const Artifact> artifacts;
  /// Tables over every artifact.
  CandidateIndex all;
  /// Tables over the artifacts of kind model.
  CandidateIndex models;
  /// The artifacts tagged as middleware, in list order.
  std::vector<const Artifact*> middleware;
  /// Holds the artifacts alive for as long as the tables are, when the list is shared.
  std::shared_ptr<const std::vector<Artifact>> owner;

  /// The tables over `artifacts`, which must outlive them.
  static CapsuleLookup over(std::span<const Artifact> artifacts);
  /// The tables over a shared list, kept alive with them.
  static CapsuleLookup over(std::shared_ptr<const std::vector<Artifact>> artifacts);
};

}  // namespace tovik::atlas::fastapi
