// The folder of a project's index database, judged once and then held open. The project may be
// changed by another process while it is opened: a folder on the way swapped for a link must not
// carry the index, or anything SQLite writes beside it, out of the project.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "atlas/storage/repository.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

/// Opens `.tovik/` below `root` (a canonical path) and each folder of `db_filename` below it,
/// creating those that are missing (mode 0777 before the umask), each relative to the one before
/// and never through a link; `db_path` is the database's path for messages. A name that is a link
/// is taken only where the folder it leads to lies inside `.tovik/`, and is then reached by its
/// real names; otherwise the `Database` error "open" says the index must stay inside. Any other
/// failure is the `Database` error "create_dir".
std::expected<storage::IndexLocation, core::AtlasError> open_index_folder(const std::filesystem::path& root,
                                                                          const std::string& db_filename,
                                                                          const std::filesystem::path& db_path);

/// The status of the folder `open_index_folder` would open now, told by one lstat per name from
/// `.tovik` down, without opening or creating anything, when each name is a folder and none is a
/// link; none otherwise (a name missing or a link, or a `db_filename` climbing out of `.tovik/`),
/// where only `open_index_folder` can judge what the names lead to.
std::optional<struct stat> plain_index_folder(const std::filesystem::path& root, const std::string& db_filename);

}  // namespace tovik::atlas
