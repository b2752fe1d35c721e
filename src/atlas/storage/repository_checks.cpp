// What an open repository checks before a call reads it: that its folder and file are still the
// ones the index's path names, and that the index still keeps the rollback journal. Each check is a
// few system calls and takes no lock.
#include <sqlite3.h>
#include <sys/stat.h>

#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/rollback_journal.h"

namespace tovik::atlas::storage {

bool Repository::is_still_in(const struct stat& folder) {
  struct stat held {};
  if (::fstat(folder_.get(), &held) != 0 || held.st_dev != folder.st_dev || held.st_ino != folder.st_ino) return false;
  // SQLite compares the file it holds with what its name in the held folder leads to now, following
  // a link there, which opening the index refuses: the name itself must still be no link. Nor may
  // the file have gained another name since (a copy made with hard links): opening it again then
  // gives the name a file of its own, as opening does for any file with more than one link.
  int moved = 1;
  if (sqlite3_file_control(connection_.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  const char* path = sqlite3_db_filename(connection_.handle(), "main");
  struct stat file {};
  return moved == 0 && path != nullptr && ::lstat(path, &file) == 0 && S_ISREG(file.st_mode) &&
         file.st_nlink <= 1;
}

bool Repository::name_holds_its_file() const { return name_holds_open_database(connection_.handle()); }

bool Repository::holds_its_own_file() const {
  const char* path = sqlite3_db_filename(connection_.handle(), "main");
  struct stat file {};
  return name_holds_open_database(connection_.handle()) && path != nullptr && ::lstat(path, &file) == 0 &&
         file.st_nlink <= 1;
}

std::expected<void, core::AtlasError> Repository::keep_rollback_journal() {
  if (!wal_in_the_way(connection_.handle())) return {};
  // The file was judged an index when it was opened, and is still that file.
  return restore_rollback_journal(connection_.handle(), kBusyTimeoutMs);
}

}  // namespace tovik::atlas::storage
