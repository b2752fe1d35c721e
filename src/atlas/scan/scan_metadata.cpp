// Writing the staleness metadata at the end of a scan.
#include "atlas/scan/scan_metadata.h"

#include <string>

namespace tovik::atlas::scan {

std::expected<void, core::AtlasError> save_staleness_metadata(storage::Repository& repository, uint64_t newest_mtime,
                                                              const std::optional<std::string>& commit) {
  if (auto ok = repository.set_metadata(kMetaLatestMtime, std::to_string(newest_mtime)); !ok) {
    return std::unexpected(ok.error());
  }
  if (commit) {
    if (auto ok = repository.set_metadata(kMetaGitCommit, *commit); !ok) return std::unexpected(ok.error());
  }
  return {};
}

}  // namespace tovik::atlas::scan
