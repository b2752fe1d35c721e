// The staleness metadata a scan leaves behind for the staleness check: the newest modification
// time it saw and the git commit it indexed, as rows of the `metadata` table. Both are taken before
// the scan reads its files and written in the same transaction as its rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "atlas/storage/repository.h"
#include "core/atlas_error.h"

namespace tovik::atlas::scan {

/// Newest `.py` modification time at the last scan, decimal Unix seconds ("0" when none).
inline constexpr std::string_view kMetaLatestMtime = "last_known_latest_mtime";
/// git HEAD at the last scan that could ask git; empty or absent otherwise.
inline constexpr std::string_view kMetaGitCommit = "last_git_commit";

/// Stores `newest_mtime` and, when git told one, the scanned `commit` (otherwise the stored commit
/// keeps its previous value).
std::expected<void, core::AtlasError> save_staleness_metadata(storage::Repository& repository, uint64_t newest_mtime,
                                                              const std::optional<std::string>& commit);

}  // namespace tovik::atlas::scan
