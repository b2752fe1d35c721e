// Stored enumeration texts read back into ArtifactKind, ImportType and CallType.
#include "atlas/storage/stored_enum.h"

namespace tovik::atlas::storage {

ArtifactKind artifact_kind_from_stored(std::string_view text) {
  const std::string lower = lower_stored_enum(text);
  // Each kind's own text is tried in list order, so any text written by artifact_kind_text reads
  // back as the kind it came from.
  for (ArtifactKind kind : kAllArtifactKinds) {
    if (lower == artifact_kind_text(kind)) return kind;
  }
  // Tried only when no kind's own text matched, so this second spelling never overrides one of
  // them.
  if (lower == "typealias") return ArtifactKind::TypeAlias;
  return ArtifactKind::Function;
}

ImportType import_type_from_stored(std::string_view text) {
  const std::string lower = lower_stored_enum(text);
  if (lower == "from") return ImportType::From;
  // Both spellings read as Wildcard after lower-casing, so "STAR" reads as Wildcard too.
  if (lower == "wildcard" || lower == "star") return ImportType::Wildcard;
  if (lower == "relative") return ImportType::Relative;
  return ImportType::Module;
}

CallType call_type_from_stored(std::string_view text) {
  const std::string lower = lower_stored_enum(text);
  for (CallType type : {CallType::Direct, CallType::Async, CallType::Callback, CallType::Method, CallType::Super,
                        CallType::Static}) {
    if (lower == call_type_text(type)) return type;
  }
  // An empty or unknown text reads as Direct rather than failing.
  return CallType::Direct;
}

}  // namespace tovik::atlas::storage
