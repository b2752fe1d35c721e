// An index file with more than one link is another name's file too (`cp -al`, `rsync --link-dest`,
// a hard link an archive shipped): the index never reads or writes through it. Its name gets a new
// empty index instead, which the next query fills with a scan; the other names keep the file.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/atlas_error.h"

namespace tovik::atlas::storage {

/// Where `file_name` in `folder` (a descriptor, O_PATH is enough) holds a regular file with more than
/// one link, removes the journal and log beside it (that file's: played into the new file they
/// would wreck it) and renames a new empty file over the name, in the folder's turn (see
/// `FolderTurn`, waited for at most SQLite's busy timeout, or until a signal whose handler raises),
/// with one WARN naming `shown_path`. The new file is made before the wait and held meanwhile (see
/// `a_giver_waits`), so that openers coming later let this process go first. Anything else under
/// the name is left to the open. Fails with the `Database` error "open" where no new file can be
/// made: the linked file is then untouched.
///
/// `fill`, when given, is called with the new file's name in `folder` before the file takes the
/// name, to write into it what an open would (the schema): openers of the name then find nothing
/// to write, which another process giving the name a file again could break off. It must leave no
/// descriptor of the file open; what it cannot write is left to the open.
std::expected<void, core::AtlasError> give_index_its_own_file(
    int folder, const std::string& file_name, const std::filesystem::path& shown_path,
    const std::function<void(const std::string& new_name)>& fill = {});

/// How the names of the files `give_index_its_own_file` makes begin, after the database's own
/// name: then the maker's process id, "-", and an attempt number.
inline constexpr std::string_view kNewIndexInfix = ".new-index-";

/// Whether a process waiting for the folder's turn to give `file_name` in `folder` its own file
/// holds its new file now. An opener asks it holding the folder's turn shared (so that none of
/// those files becomes the database while it looks at them), and where one does, lets the turn go
/// and waits before it opens. A file nobody holds (its maker was killed) is passed over.
bool a_giver_waits(int folder, const std::string& file_name);

/// Removes from `folder` the files of `file_name` left by processes that ended while
/// `give_index_its_own_file` made one, when no process has the folder's turn now (otherwise they
/// are left for a later call): a process of another PID namespace sharing the folder looks ended,
/// and its file is being made while it has the turn. A file its maker holds while it waits for the
/// turn is left too. Best effort: what cannot be listed or removed
/// is left.
void remove_new_files_of_ended_processes(int folder, const std::string& file_name);

}  // namespace tovik::atlas::storage
