// Opening a database inside a folder the caller holds open, so that a name on the way swapped for a
// link after the folder was judged cannot lead the database, its journal or the folder sync
// anywhere else.
#pragma once

#include <sys/types.h>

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
/// device, a FIFO), or is one with more than one link (a hard link to another file), counts as
/// absent, so SQLite neither reads it nor fails on it, and is never deleted. A journal a connection
/// deletes after using it is deleted only while its name still holds the file that connection
/// used (another connection's journal made there since is left), and one already gone counts as
/// deleted. The database, its journal and its log are opened only where their names hold a
/// regular file with one link, or hold nothing (the file is then made, exclusively); an open of
/// anything else fails with SQLITE_CANTOPEN without opening it (see `take_refused_entry`), and so
/// does the read-only open SQLite tries after a refused read-write one. Everything else is the
/// ordinary unix file system's.
const char* folder_vfs_name();

/// What is wrong with an entry that is a regular file with more than one link, and with one that is
/// no regular file, to follow its path in a message.
inline constexpr std::string_view kLinkedEntryReason = "has more than one link";
inline constexpr std::string_view kIrregularEntryReason = "is not a regular file";

/// An entry that an open through that file system refused, and why.
struct RefusedEntry {
  /// "/home/u/proj/.tovik/atlas.sqlite-journal": a path through a folder's descriptor is told by
  /// the folder's path.
  std::string path;
  /// True for a regular file with more than one link; false for anything that is no regular file.
  bool linked = false;

  /// What is wrong with the entry, to follow its path in a message: "is not a regular file" or
  /// "has more than one link".
  std::string_view reason() const { return linked ? kLinkedEntryReason : kIrregularEntryReason; }
};

/// The entry that the latest open through that file system on this thread refused, once: taking
/// it clears it. None when that open refused nothing.
std::optional<RefusedEntry> take_refused_entry();

/// The file (device and inode numbers) that the latest open of a database, not of a journal or a
/// log, through that file system on this thread opened, once: taking it clears it. Taken at once
/// after a connection is opened, it is the file that connection reads and writes.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> take_opened_database();

/// The path of `name` inside the folder open at descriptor `folder`, through the descriptor:
/// every open SQLite makes from it (the database, "-journal", "-wal" and the folder for its sync)
/// reaches that folder whatever its names lead to now.
std::string path_in_folder(int folder, std::string_view name);

}  // namespace tovik::atlas::storage
