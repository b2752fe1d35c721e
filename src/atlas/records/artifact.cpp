// Stored texts of ArtifactKind.
#include "atlas/records/artifact.h"

namespace tovik::atlas {

// Maps each artifact kind to the fixed lower-case text stored for it.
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
  // Reached only for a value outside the nine enumerators, such as static_cast<ArtifactKind>(9);
  // it falls back to the Function text.
  return "function";
}

}  // namespace tovik::atlas
