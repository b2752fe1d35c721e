// A connection in exclusive locking mode keeps the WAL's index in its own memory instead of the
// shared "-shm" file, which is what lets a file system without shared memory read a database in WAL
// mode at all; leaving WAL mode from there copies the log into the database and deletes it.
#include "atlas/storage/rollback_journal.h"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tovik::atlas::storage {
namespace {

using core::AtlasError;

// Bytes 18 and 19 of the header are the write and read versions: 2 in WAL mode.
constexpr size_t kHeaderBytes = 20;
constexpr std::string_view kMagic{"SQLite format 3\0", 16};

AtlasError not_restored(std::string_view why) {
  return AtlasError::database(
      "journal_mode",
      fmt::format("the index database was switched to WAL journal mode by another program and could not be set "
                  "back to the rollback journal: {}",
                  why));
}

// Set while a restore runs on this thread; its statements fail for other reasons than a switch.
thread_local bool restoring = false;

// Runs `sql`, one statement, and gives the text of its first column of its first row.
std::expected<std::string, SqliteError> first_text(Connection& connection, const char* sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::string();
  return std::string(stmt->column_text(0));
}

}  // namespace

bool wal_in_the_way(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return false;
  }
  std::array<unsigned char, kHeaderBytes> header{};
  if (file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0) == SQLITE_OK &&
      std::memcmp(header.data(), kMagic.data(), kMagic.size()) == 0 && (header[18] == 2 || header[19] == 2)) {
    return true;
  }
  sqlite3_vfs* vfs = nullptr;
  const char* name = sqlite3_db_filename(db, "main");
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr ||
      name == nullptr || *name == '\0') {
    return false;
  }
  int exists = 0;
  return vfs->xAccess(vfs, sqlite3_filename_wal(name), SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists != 0;
}

std::expected<void, AtlasError> restore_rollback_journal(
    sqlite3* db, int busy_timeout_ms,
    const std::function<std::expected<void, AtlasError>(Connection&)>& may_change, bool* locked) {
  // A restore may run inside another one's call on this thread; that one is still restoring after.
  const struct Done {
    bool outer = std::exchange(restoring, true);
    ~Done() { restoring = outer; }
  } done;
  sqlite3_vfs* vfs = nullptr;
  const char* name = sqlite3_db_filename(db, "main");
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr ||
      name == nullptr) {
    return std::unexpected(not_restored("the database file is unknown"));
  }
  auto failed = [locked](const SqliteError& error) {
    if (locked != nullptr) *locked = (error.code & 0xff) == SQLITE_BUSY;
    return std::unexpected(not_restored(error.message));
  };
  auto own = Connection::open(name, busy_timeout_ms, vfs->zName);
  if (!own) return failed(own.error());
  // Exclusive before the first read, so that the log is never looked up through shared memory.
  if (auto ok = own->exec("PRAGMA locking_mode = EXCLUSIVE"); !ok) return failed(ok.error());
  // A read takes the lock and opens the log; the mode can only be left once the log is open.
  if (auto read = first_text(*own, "SELECT count(*) FROM sqlite_master"); !read) return failed(read.error());
  if (may_change) {
    if (auto ok = may_change(*own); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto mode = first_text(*own, "PRAGMA journal_mode = DELETE");
  if (!mode) return failed(mode.error());
  if (*mode != "delete") return std::unexpected(not_restored(fmt::format("the journal mode stayed {}", *mode)));
  return {};
}

bool restoring_rollback_journal() { return restoring; }

}  // namespace tovik::atlas::storage
