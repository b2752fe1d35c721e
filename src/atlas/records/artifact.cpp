// Stored texts of ArtifactKind.
#include "atlas/records/artifact.h"

#include "atlas/storage/stored_enum.h"

namespace tovik::atlas {

std::string_view artifact_kind_text(ArtifactKind kind) {
  switch (kind) {
    case ArtifactKind::Function: return "function";
    case ArtifactKind::AsyncFunction: return "async_function";
    case ArtifactKind::Class: return "class";
    case ArtifactKind::Method: return "method";
    case ArtifactKind::Endpoint: return "endpoint";
    case ArtifactKind::Contract: return "contract";
    case ArtifactKind::Model: return "model";
    case ArtifactKind::Constant: return "constant";
    case ArtifactKind::TypeAlias: return "type_alias";
  }
  return "function";
}

ArtifactKind artifact_kind_from_stored(std::string_view text) {
  const std::string lower = storage::lower_stored_enum(text);
  for (ArtifactKind kind : kAllArtifactKinds) {
    if (lower == artifact_kind_text(kind)) return kind;
  }
  if (lower == "typealias") return ArtifactKind::TypeAlias;
  return ArtifactKind::Function;
}

}  // namespace tovik::atlas
