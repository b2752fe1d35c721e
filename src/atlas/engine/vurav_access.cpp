// The engine's file access check: the walk's access rules applied with this engine's root and
// security settings, read afresh on every call.
#include "atlas/walk/access_check.h"
#include "atlas/engine/vurav.h"

namespace tovik::atlas {

bool Vurav::is_file_allowed(const std::filesystem::path& path) const {
  return walk::is_file_allowed(project_root_, config_.security, path);
}

}  // namespace tovik::atlas
