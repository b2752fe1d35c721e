// The unix file system of SQLite resolves a database's path into one without links before opening
// it, which would turn /proc/self/fd/N back into the folder's current name. This copy leaves an
// absolute path alone; the kernel then follows the descriptor's link to the folder itself.
#include "atlas/storage/folder_vfs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>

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

}  // namespace

const char* folder_vfs_name() {
  static const char* const name = [] {
    static sqlite3_vfs vfs = *unix_vfs();
    vfs.zName = "tovik-folder";
    vfs.pNext = nullptr;
    vfs.xFullPathname = keep_absolute_path;
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

std::string path_in_folder(int folder, std::string_view name) {
  return fmt::format("/proc/self/fd/{}/{}", folder, name);
}

}  // namespace tovik::atlas::storage
