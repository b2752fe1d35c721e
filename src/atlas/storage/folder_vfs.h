// The SQLite file system the index is opened through: the unix one, except that
// - a journal or log ("-journal", "-wal") belongs to the file its database's name holds: a connection
//   sees, opens or plays back one only while that name still holds the file it has open, and once it
//   does not, no write starts (SQLITE_READONLY_DBMOVED); where the name's status, or the journal's,
//   cannot be read (any error but absence), the question or the open fails instead;
// - the journal or log a connection closes is deleted only while its name holds the very file that
//   connection opened, however many names that file has by then (the delete is the commit) and
//   whatever its database's name holds; any other delete keeps the rule above;
// - the database, its journal and its log are opened only as regular files with one link, or made
//   new; a journal or log that is anything else counts as absent and is never deleted (but for the
//   one a connection has just closed, above), and an open of anything else fails with
//   SQLITE_CANTOPEN (see `take_refused_entry`), as does one whose name keeps being given other files
//   while it is opened, after the busy timeout; a descriptor of the database that another connection
//   of this process left open is handed out only as judged so;
// - no memory is shared or mapped, so an index in WAL mode is read only in exclusive locking mode;
// - an absolute path is kept as given (see `path_in_folder`).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace tovik::atlas::storage {

/// What SQLite puts after a database's name to name its journal and its log.
inline constexpr std::string_view kJournalSuffixes[] = {"-journal", "-wal"};

/// The database name whose journal or log `name` is; empty for any other name.
std::string_view database_name_of(std::string_view name);

/// The name of that file system, registered (not as the default) on first use.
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

/// What the name of the database `db` has open ("main") holds now, against the file it has open.
enum class NameHolds {
  /// That file, under no other name.
  ItsFileAlone,
  /// That file, which has another name too (a copy made with hard links).
  ItsFileLinked,
  /// Another file, or nothing: another process gave the name a new file or removed it, or its
  /// status cannot be read.
  AnotherFile,
};
/// What that name holds; `ItsFileAlone` for a database not opened through that file system.
NameHolds what_name_holds(sqlite3* db);

/// The path of `name` inside the folder open at descriptor `folder`, through the descriptor:
/// every open SQLite makes from it (the database, "-journal", "-wal" and the folder for its sync)
/// reaches that folder whatever its names lead to now.
std::string path_in_folder(int folder, std::string_view name);

}  // namespace tovik::atlas::storage
