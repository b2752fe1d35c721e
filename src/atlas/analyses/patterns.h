// Architectural pattern detection: a name-based heuristic over the indexed definitions that
// reports CRUD classes and modules, repositories, factories, service-layer classes and singletons.
// It reads only names, kinds and file paths; no source text, calls or imports.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/records/detected_pattern.h"

namespace tovik::atlas::analyses {

/// The definitions of one bare class name: the class itself (when indexed) and its methods, in
/// input order. Classes of one name in different modules share a group.
struct ClassGroup {
  /// e.g. "UserService".
  std::string class_name;
  std::vector<const Artifact*> members;
};

/// Classes and methods grouped by bare class name (the last part of a class's qualified name,
/// the part before the last of a method's), groups in the order their name first appears.
std::vector<ClassGroup> group_methods_by_class(std::span<const Artifact> artifacts);

/// Every finding, detector by detector (class CRUD, module CRUD, repository, factory, service
/// layer, singleton), within a detector in group order, keeping those whose confidence is at
/// least `min_confidence`.
std::vector<DetectedPattern> detect_architectural_patterns(std::span<const Artifact> artifacts,
                                                           double min_confidence);

}  // namespace tovik::atlas::analyses
