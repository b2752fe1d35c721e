// An index database file with more than one link is another name's file too: a project copied with
// `cp -al` or backed up with `rsync --link-dest` shares it with its copy, and an archive may ship a
// project file under its name. Writing through it would change the other name's file, and reading
// it would answer the other project's definitions; so before the index is opened, its name is given
// a file of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "atlas/storage/sqlite.h"
#include "core/atlas_error.h"

namespace tovik::atlas::storage {

/// What tables a database holds, besides SQLite's own.
enum class HeldTables {
  /// None: a new or empty file.
  None,
  /// At least one of the index's tables.
  Index,
  /// Tables, none of them the index's: another application's database.
  Foreign,
};

/// The tables `connection`'s database holds; SQLite's error when it cannot be read as a database.
std::expected<HeldTables, SqliteError> held_tables(Connection& connection);

/// Gives the name `file_name` in `folder` (a descriptor, O_PATH is enough) a file of its own when it
/// holds a regular file with more than one link. That file is read through a read-only connection,
/// under SQLite's lock and without anything being written to it: an index is copied (SQLite's backup)
/// into a new file made in the same folder, which is synced and then renamed over the name; a file
/// that no index can be copied out of (no database, an empty file, another application's tables, a
/// damaged one, one in WAL mode, which could not be read without being written) has a new empty file
/// renamed over the name instead, with a WARN event naming `shown_path` and what the file holds. The
/// other names keep the file, its bytes, mode and owner. Two processes doing this in one folder take
/// turns (a lock on the folder), the second finding the name already has a file of its own.
/// Anything else under the name (one link, no regular file, nothing) is left to the open, at the
/// cost of one fstatat. Fails with the `Database` error "open" where no file of its own can be made
/// (the folder cannot be written, the file cannot be read now): the linked file is then neither
/// written nor read for answers.
std::expected<void, core::AtlasError> give_index_its_own_file(int folder, const std::string& file_name,
                                                             const std::filesystem::path& shown_path);

/// How the names of the copies `give_index_its_own_file` makes begin, after the database's own name:
/// then the maker's process id, "-", and an attempt number.
inline constexpr std::string_view kOwnCopyInfix = ".own-copy-";

/// Removes from `folder` the copies of `file_name` (and their journals) left by processes that ended
/// while `give_index_its_own_file` made one. A process of another PID namespace sharing the folder
/// may look ended; its copy is then removed under way, and that open fails once, naming the file.
/// Best effort: what cannot be listed or removed is left.
void remove_copies_of_ended_processes(int folder, const std::string& file_name);

}  // namespace tovik::atlas::storage
