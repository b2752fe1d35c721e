// An index database file with more than one link is another name's file too: a project copied with
// `cp -al` or backed up with `rsync --link-dest` shares it with its copy, and an archive may ship a
// project file under its name. Writing through it would change the other name's file, and nothing
// in it can be trusted: it may hold a write that never committed, whose journal sits beside another
// name. So before the index is opened, its name is given a new empty index, which the next query
// fills with a scan; the linked file is never opened.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/atlas_error.h"

namespace tovik::atlas::storage {

/// Gives the name `file_name` in `folder` (a descriptor, O_PATH is enough) a new empty file when it
/// holds a regular file with more than one link: the file is made in the same folder under a name
/// of its own, the regular files under the name's "-journal" and "-wal" are removed (they belong to
/// the linked file: one with more than one link keeps its other names, one with one link would be
/// played back into the new index), and the new file is renamed over the name and the folder
/// synced, with one WARN event naming `shown_path`. The other names keep the file, its bytes, mode
/// and owner. Two processes doing this in one folder take turns (see `FolderTurn`), the second
/// finding the name already has a file of its own; the wait for the turn lasts at most SQLite's
/// busy timeout, and a signal whose handler raises ends it. Anything else under the name (one
/// link, no regular file, nothing) is left to the open, at the cost of one fstatat. Fails with the
/// `Database` error "open" where no file can be made (the folder cannot be written, its turn is
/// not had): the linked file is then neither written nor read.
std::expected<void, core::AtlasError> give_index_its_own_file(int folder, const std::string& file_name,
                                                             const std::filesystem::path& shown_path);

/// How the names of the files `give_index_its_own_file` makes begin, after the database's own
/// name: then the maker's process id, "-", and an attempt number.
inline constexpr std::string_view kNewIndexInfix = ".new-index-";

/// Removes from `folder` the files of `file_name` left by processes that ended while
/// `give_index_its_own_file` made one, when no process has the folder's turn now (otherwise they
/// are left for a later call): a process of another PID namespace sharing the folder looks ended,
/// and its file is being made while it has the turn. Best effort: what cannot be listed or removed
/// is left.
void remove_new_files_of_ended_processes(int folder, const std::string& file_name);

}  // namespace tovik::atlas::storage
