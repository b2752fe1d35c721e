// Writing the staleness metadata at the end of a scan.
#include "atlas/scan/scan_metadata.h"

#include <optional>
#include <string>

#include "atlas/scan/git.h"

namespace tovik::atlas::scan {

std::expected<void, core::AtlasError> save_staleness_metadata(storage::Repository& repository,
                                                              const std::filesystem::path& project_root,
                                                              uint64_t newest_mtime) {
  if (auto ok = repository.set_metadata(kMetaLatestMtime, std::to_string(newest_mtime)); !ok) {
    return std::unexpected(ok.error());
  }
  if (std::optional<std::string> commit = git_head_commit(project_root)) {
    if (auto ok = repository.set_metadata(kMetaGitCommit, *commit); !ok) return std::unexpected(ok.error());
  }
  return {};
}

}  // namespace tovik::atlas::scan
