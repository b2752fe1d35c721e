// Opening a database inside a folder the caller holds open, so that a name on the way swapped for a
// link after the folder was judged cannot lead the database, its journal or the folder sync
// anywhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::atlas::storage {

/// The name of a SQLite file system that keeps an absolute path as it is given instead of
/// resolving every link on it, registered (not as the default) on first use. A link as the last
/// part of the path is still reported, so SQLITE_OPEN_NOFOLLOW refuses it. Its files share no
/// memory with other processes: no "-shm" file is ever mapped and no database page is read
/// through a mapping, so a database in WAL mode can only be read by a connection in exclusive
/// locking mode (from its own memory); any other read of one fails with SQLITE_CANTOPEN. A
/// "-wal" or "-journal" beside the database that is not a regular file (a folder, a link, a
/// device, a FIFO) counts as absent, so SQLite neither reads it nor fails on it, and is never
/// deleted. The database, its journal and its log are opened only where their names hold a regular
/// file, or hold nothing (the file is then made, exclusively); an open of anything else fails with
/// SQLITE_CANTOPEN without opening it (see `take_refused_entry`). Everything else is the ordinary
/// unix file system's.
const char* folder_vfs_name();

/// The path of the entry that the latest open through that file system on this thread refused
/// because it is not a regular file ("/home/u/proj/.tovik/atlas.sqlite-journal", a path through a
/// folder's descriptor told by the folder's path), once: taking it clears it. None when that open
/// refused nothing.
std::optional<std::string> take_refused_entry();

/// The path of `name` inside the folder open at descriptor `folder`, through the descriptor:
/// every open SQLite makes from it (the database, "-journal", "-wal" and the folder for its sync)
/// reaches that folder whatever its names lead to now.
std::string path_in_folder(int folder, std::string_view name);

}  // namespace tovik::atlas::storage
