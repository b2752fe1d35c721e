// What an open repository checks before and after a call: where the index's names lead now, and
// that the index still keeps the rollback journal. Each check is a few system calls and takes no
// lock.
#include <sys/stat.h>

#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/rollback_journal.h"

namespace tovik::atlas::storage {

NamesLead names_lead(sqlite3* db, int held_folder, const struct stat* named_folder) {
  // The name is judged in the folder held, without following a link there, which opening the index
  // refuses.
  switch (what_name_holds(db)) {
    case NameHolds::AnotherFile:
      return NamesLead::ToAnotherFile;
    case NameHolds::ItsFileLinked:
      return NamesLead::ToItsFileLinked;
    case NameHolds::ItsFileAlone:
      break;
  }
  if (named_folder == nullptr) return NamesLead::ToItsFileAlone;
  struct stat held {};
  if (::fstat(held_folder, &held) != 0 || held.st_dev != named_folder->st_dev ||
      held.st_ino != named_folder->st_ino) {
    return NamesLead::ToAnotherFolder;
  }
  return NamesLead::ToItsFileAlone;
}

NamesLead Repository::names_lead(const struct stat* named_folder) const {
  return storage::names_lead(connection_.handle(), folder_.get(), named_folder);
}

std::expected<void, core::AtlasError> Repository::keep_rollback_journal() {
  if (!wal_in_the_way(connection_.handle())) return {};
  // The file was judged an index when it was opened, and is still that file.
  return restore_rollback_journal(connection_.handle(), kBusyTimeoutMs);
}

}  // namespace tovik::atlas::storage
