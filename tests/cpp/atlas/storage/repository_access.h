// The repository's own connection for tests that build fixtures in an index or break one on
// purpose; production code reaches the database only through the repository's statements.
#pragma once

#include <sqlite3.h>

#include <string>

#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/repository.h"

namespace tovik::atlas::storage::testing {

struct RepositoryAccess {
  static Connection& connection(Repository& repository) { return repository.connection_; }
};

inline Connection& connection(Repository& repository) { return RepositoryAccess::connection(repository); }

/// Opens the repository's database again, read-only: SQLite then refuses every write, as it does
/// for a database on a read-only mount or one this user may not write, and `can_write` is false.
/// False when it cannot be opened so.
inline bool reopen_read_only(Repository& repository) {
  Connection& held = connection(repository);
  const char* name = sqlite3_db_filename(held.handle(), "main");
  if (name == nullptr) return false;
  auto read_only = Connection::open_read_only(std::string(name), kBusyTimeoutMs, folder_vfs_name());
  if (!read_only) return false;
  held = std::move(*read_only);
  return !repository.can_write();
}

}  // namespace tovik::atlas::storage::testing
