// The unix file system of SQLite resolves a database's path into one without links before opening
// it, which would turn /proc/self/fd/N back into the folder's current name. This copy leaves an
// absolute path alone; the kernel then follows the descriptor's link to the folder itself.
//
// Its files also give SQLite version 1 of the file methods, which have no shared memory and no
// memory-mapped reads. Another program may switch the index to WAL mode (the setting is stored in
// the file); SQLite would then map the "-shm" file whatever mmap_size says, and that program
// cutting the file short would kill this process with SIGBUS on the next read of a mapped page.
//
// A file beside the database that SQLite looks for ("-wal", "-journal") is taken to be there only
// when it is a regular file under that name. The unix file system also counts a folder, or a link
// to anything, and SQLite then fails every read, since it opens neither (nor follows a link when
// it opens one): a project that ships such an entry would block its index for good.
#include "atlas/storage/folder_vfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tovik::atlas::storage {
namespace {

sqlite3_vfs* unix_vfs() {
  static sqlite3_vfs* const base = sqlite3_vfs_find("unix");
  return base;
}

int keep_absolute_path(sqlite3_vfs* /*vfs*/, const char* path, int size, char* out) {
  sqlite3_vfs* base = unix_vfs();
  if (path[0] != '/') return base->xFullPathname(base, path, size, out);
  const size_t length = std::strlen(path);
  if (length >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, path, length + 1);
  // The last part is not followed by any open; a link there is told, as the unix file system
  // tells any link on the path, so that SQLITE_OPEN_NOFOLLOW refuses it.
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return SQLITE_OK_SYMLINK;
  return SQLITE_OK;
}

int access_regular_files(sqlite3_vfs* /*vfs*/, const char* path, int flags, int* out) {
  sqlite3_vfs* base = unix_vfs();
  if (flags != SQLITE_ACCESS_EXISTS) return base->xAccess(base, path, flags, out);
  // As the unix file system, an empty file counts as none: SQLite makes it afresh when needed.
  struct stat st {};
  *out = ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? 1 : 0;
  return SQLITE_OK;
}

// The unix file system hands out one table of methods per locking style, so a few slots are
// plenty. The copies are plain data that is never destroyed: a connection closed while the
// process exits still reaches them.
struct MethodCopies {
  std::mutex mutex;
  std::array<const sqlite3_io_methods*, 4> originals{};
  std::array<sqlite3_io_methods, 4> copies{};
};

// `methods` as version 1, or none when no slot is left.
const sqlite3_io_methods* version_one(const sqlite3_io_methods* methods) {
  static MethodCopies* const table = new MethodCopies();
  std::lock_guard lock(table->mutex);
  for (size_t i = 0; i < table->originals.size(); ++i) {
    if (table->originals[i] == methods) return &table->copies[i];
    if (table->originals[i] == nullptr) {
      table->copies[i] = *methods;
      table->copies[i].iVersion = 1;
      table->originals[i] = methods;
      return &table->copies[i];
    }
  }
  return nullptr;
}

int open_without_shared_memory(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int flags,
                               int* out_flags) {
  sqlite3_vfs* base = unix_vfs();
  const int rc = base->xOpen(base, name, file, flags, out_flags);
  // A failed open may still have set methods, which SQLite then calls to close the file.
  if (file->pMethods == nullptr || file->pMethods->iVersion <= 1) return rc;
  const sqlite3_io_methods* methods = version_one(file->pMethods);
  if (methods == nullptr) {
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  file->pMethods = methods;
  return rc;
}

}  // namespace

const char* folder_vfs_name() {
  static const char* const name = [] {
    static sqlite3_vfs vfs = *unix_vfs();
    vfs.zName = "tovik-folder";
    vfs.pNext = nullptr;
    vfs.xFullPathname = keep_absolute_path;
    vfs.xOpen = open_without_shared_memory;
    vfs.xAccess = access_regular_files;
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

std::string path_in_folder(int folder, std::string_view name) {
  return fmt::format("/proc/self/fd/{}/{}", folder, name);
}

}  // namespace tovik::atlas::storage
