// What an open repository checks before a call reads it: that its folder and file are still the
// ones the index's path names, and that the index still keeps the rollback journal. Each check is a
// few system calls and takes no lock.
#include <sqlite3.h>
#include <sys/stat.h>

#include "atlas/storage/repository.h"
#include "atlas/storage/rollback_journal.h"

namespace tovik::atlas::storage {

bool Repository::is_still_at(const std::filesystem::path& folder_path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(folder_.get(), &held) != 0 || ::stat(folder_path.c_str(), &named) != 0) return false;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  // SQLite compares the file it holds with what its name in the held folder leads to now.
  int moved = 1;
  if (sqlite3_file_control(connection_.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved == 0;
}

std::expected<void, core::AtlasError> Repository::keep_rollback_journal() {
  if (!wal_in_the_way(connection_.handle())) return {};
  // The file was judged an index when it was opened, and is still that file.
  return restore_rollback_journal(connection_.handle(), kBusyTimeoutMs);
}

}  // namespace tovik::atlas::storage
