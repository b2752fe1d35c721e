// Whether the index may be written through this repository, told without writing: a staleness
// check uses it to decide, before any parse, between a rescan and a comparison of the files.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "atlas/storage/repository.h"

namespace tovik::atlas::storage {

bool Repository::can_write() const {
  if (sqlite3_db_readonly(connection_.handle(), "main") != 0) return false;
  // The folder as held (O_PATH), judged with the effective ids the writes would be made with: a
  // read-only mount gives EROFS, a folder of another user EACCES.
  return ::faccessat(folder_.get(), ".", W_OK, AT_EACCESS) == 0;
}

}  // namespace tovik::atlas::storage
