// The repository's own connection for tests that build fixtures in an index or break one on
// purpose; production code reaches the database only through the repository's statements.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/repository.h"

namespace tovik::atlas::storage::testing {

struct RepositoryAccess {
  static Connection& connection(Repository& repository) { return repository.connection_; }
};

inline Connection& connection(Repository& repository) { return RepositoryAccess::connection(repository); }

/// The URI that opens the database file `path` for reading only: SQLite then refuses every write
/// through it, as for a database on a read-only mount. Every byte but the path's plain ones is
/// written as %XX, so that no "?", "#" or "%" of the path reads as part of the URI.
inline std::string read_only_uri(std::string_view path) {
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        std::string_view("/-._~").find(c) != std::string_view::npos) {
      uri.push_back(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      uri += escaped;
    }
  }
  return uri + "?mode=ro";
}

/// Opens the repository's database again, read-only: SQLite then refuses every write, as it does
/// for a database on a read-only mount or one this user may not write, and `can_write` is false.
/// False when it cannot be opened so.
inline bool reopen_read_only(Repository& repository) {
  Connection& held = connection(repository);
  const char* name = sqlite3_db_filename(held.handle(), "main");
  if (name == nullptr) return false;
  auto read_only = Connection::open(read_only_uri(name), kBusyTimeoutMs, folder_vfs_name());
  if (!read_only) return false;
  held = std::move(*read_only);
  return !repository.can_write();
}

}  // namespace tovik::atlas::storage::testing
