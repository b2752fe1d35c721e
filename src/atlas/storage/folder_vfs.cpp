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
// when it is a regular file with one link under that name. The unix file system also counts a
// folder, or a link to anything, and SQLite then fails every read, since it opens neither (nor
// follows a link when it opens one): a project that ships such an entry would block its index for
// good. Nor is anything else deleted under those names.
//
// The database, its journal and its log are opened only when they are regular files with one
// link, or made new. The unix file system opens a name for writing, creating it when missing, so a
// device or a FIFO standing there would be opened and written (a block device: storage outside the
// project), and before the first write it even changes the mode and owner of a journal it opens to
// the database's. A hard link is a regular file, but one whose other name is some other file (a
// project's empty __init__.py, shipped linked by an archive): writing the index or its journal
// there rewrites that file, its mode and, for a process run as root, its owner. The check cannot
// come before its open, since the name may change in between, and it keeps the descriptor to
// itself; so its "open" system call is replaced (the table is the library's, shared with every
// other user of SQLite in the process), and the replacement judges only the name this file system
// is opening on the calling thread, passing every other open on as it was.
//
// The replacement opens the name with O_PATH, which runs no driver and opens no FIFO, judges what
// that descriptor holds, and only then opens that very file through /proc/self/fd. Without /proc
// nothing is opened at all: the index is reached through /proc in the first place (see
// `path_in_folder`).
#include "atlas/storage/folder_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/file_read.h"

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
  *out = ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1 && st.st_size > 0 ? 1 : 0;
  return SQLITE_OK;
}

// A journal that a connection of this thread closed, until the delete that follows takes it (see
// `close_noting_journal`).
struct ClosedJournal {
  std::string name;
  FileId file;
};
thread_local std::optional<ClosedJournal> closed_journal;

// Entries that SQLite deletes are its own: the journal it wrote, a log it read. Something else
// standing under that name now, or a file that another name shares, was never one of them
// (another process put it there since), and counts as absent: it is left, and the journal or log
// is gone, as SQLite asked. So is one that is no longer there: a database file given way to a new
// index under its name loses its journals (see own_index_file.h), also while a connection that
// still has the old file open writes through one; and the journal that connection closes is not
// the one a connection of the new file may have made under the name since, which is left. (A
// failure here would fail a commit whose journal is gone, which is a committed transaction.)
int delete_regular_files(sqlite3_vfs* /*vfs*/, const char* path, int sync_dir) {
  sqlite3_vfs* base = unix_vfs();
  const std::optional<ClosedJournal> closed = std::exchange(closed_journal, std::nullopt);
  struct stat st {};
  if (::lstat(path, &st) != 0) return errno == ENOENT ? SQLITE_OK : base->xDelete(base, path, sync_dir);
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return SQLITE_OK;
  if (closed && closed->name == path && closed->file != FileId{st.st_dev, st.st_ino}) return SQLITE_OK;
  const int rc = base->xDelete(base, path, sync_dir);
  return rc == SQLITE_IOERR_DELETE_NOENT ? SQLITE_OK : rc;
}

// ---- Opening regular files only ----------------------------------------------------------------

using OpenCall = int (*)(const char*, int, int);

// The name this file system is opening on this thread, which the replaced "open" judges; none
// outside its xOpen.
thread_local const char* judged_name = nullptr;
// The entry the last open of this thread refused, until taken (an empty path: none), and the errno
// its refusal gave.
thread_local RefusedEntry refused;
thread_local int refused_errno = 0;
// The file the last successful judged open of this thread gave, and the database the last open of
// one gave, until taken.
thread_local std::optional<FileId> last_opened;
thread_local std::optional<FileId> opened_database;

// The "open" the unix file system had before it was replaced; every other open goes to it.
std::atomic<OpenCall> previous_open{nullptr};

// Opens `path` as `open(path, flags, mode)` would, but only where it names a regular file with one
// link: one that is there is taken with O_PATH and without following a link, which opens nothing
// (no driver runs, no FIFO's other end sees an open), judged by that descriptor, and then opened
// through it, so that the file opened is the file judged whatever the name holds by then. One that
// is missing is made with O_EXCL, so that what was judged absent is the file made. Anything else
// fails, with errno EISDIR for a folder (as the unix file system's own open reports one) and ENXIO
// otherwise, and is noted as refused.
int open_regular_file(const char* path, int flags, int mode) {
  // After a refused read-write open the unix file system tries a read-only one at once; the name
  // may hold a regular file again by then, and a connection left read-only would fail every write
  // for as long as it lives. The refusal stands for the whole open instead.
  if (!refused.path.empty()) {
    errno = refused_errno;
    return -1;
  }
  auto refuse = [&](const struct stat& st) {
    refused = RefusedEntry{path, S_ISREG(st.st_mode)};
    refused_errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    errno = refused_errno;
    return -1;
  };
  auto fail = [](int err) {
    errno = err;
    return -1;
  };
  auto opened = [](int fd) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) last_opened = FileId{st.st_dev, st.st_ino};
    return fd;
  };
  // A name made with O_EXCL is new whatever stood there; SQLite asks so for temporary files only.
  if ((flags & O_EXCL) != 0) return opened(::open(path, flags | O_NOFOLLOW, mode));
  // Another process may make, remove or replace the name between the steps; a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    const core::UniqueFd handle(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (handle.get() < 0) {
      if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
      const int fd = ::open(path, flags | O_EXCL | O_NOFOLLOW, mode);
      if (fd >= 0 || errno != EEXIST) return opened(fd);
      continue;
    }
    struct stat judged {};
    if (::fstat(handle.get(), &judged) != 0) return fail(errno);
    // Refused before any open: opening a device runs its driver, whatever is read or written after.
    if (!S_ISREG(judged.st_mode) || judged.st_nlink > 1) return refuse(judged);
    // The descriptor's entry in /proc leads to the very file it holds, never to a name, so the file
    // opened is the file judged: no comparison of device and inode could tell them apart. (O_EXCL
    // never reaches this point; see above.)
    const std::string through = core::descriptor_entry(handle.get());
    const int reopen_flags = (flags & ~(O_CREAT | O_NOFOLLOW | O_TRUNC)) | O_NONBLOCK | O_NOCTTY;
    const int fd = ::open(through.c_str(), reopen_flags, 0);
    if (fd < 0) return -1;
    // Judged again by the open descriptor: a link made to the file in between is refused too.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (st.st_nlink > 1) {
      ::close(fd);
      return refuse(st);
    }
    if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    last_opened = FileId{st.st_dev, st.st_ino};
    return fd;
  }
  return fail(EAGAIN);
}

int open_call(const char* path, int flags, int mode) {
  if (judged_name != nullptr && std::strcmp(path, judged_name) == 0) return open_regular_file(path, flags, mode);
  return previous_open.load(std::memory_order_acquire)(path, flags, mode);
}

// Puts `open_call` in the unix file system's table, again if another user of the library has set
// the table back since; false when that cannot be done. What it passes other opens on to is the
// call found the first time: one put there later may itself pass on to `open_call`.
bool replace_open_call() {
  sqlite3_vfs* base = unix_vfs();
  const auto ours = reinterpret_cast<sqlite3_syscall_ptr>(&open_call);
  const sqlite3_syscall_ptr current = base->xGetSystemCall(base, "open");
  if (current == ours) return true;
  if (current == nullptr) return false;
  if (previous_open.load(std::memory_order_acquire) == nullptr) {
    previous_open.store(reinterpret_cast<OpenCall>(current), std::memory_order_release);
  }
  return base->xSetSystemCall(base, "open", ours) == SQLITE_OK;
}

// What this file system keeps of an open file, after the unix file system's own data of it.
struct OpenedMark {
  // The methods the unix file system gave the file, whose close the copies' close calls.
  const sqlite3_io_methods* original = nullptr;
  // The name and file of a database's journal; none for any other file.
  const char* journal_name = nullptr;
  std::optional<FileId> journal;
};
static_assert(std::is_trivially_destructible_v<OpenedMark>);

size_t mark_offset() {
  const size_t size = static_cast<size_t>(unix_vfs()->szOsFile);
  return (size + alignof(OpenedMark) - 1) / alignof(OpenedMark) * alignof(OpenedMark);
}

OpenedMark* mark_of(sqlite3_file* file) {
  return std::launder(reinterpret_cast<OpenedMark*>(reinterpret_cast<char*>(file) + mark_offset()));
}

// SQLite closes a journal right before it deletes it by name, on the same thread; the delete then
// knows which file it is meant for.
int close_noting_journal(sqlite3_file* file) {
  const OpenedMark* mark = mark_of(file);
  if (mark->journal) closed_journal = ClosedJournal{mark->journal_name, *mark->journal};
  return mark->original->xClose(file);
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
      table->copies[i].xClose = close_noting_journal;
      table->originals[i] = methods;
      return &table->copies[i];
    }
  }
  return nullptr;
}

int open_regular_without_shared_memory(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int flags,
                                       int* out_flags) {
  sqlite3_vfs* base = unix_vfs();
  OpenedMark* mark = new (mark_of(file)) OpenedMark();
  int rc = SQLITE_OK;
  if (name == nullptr) {
    // A temporary file of SQLite's own making, by a name it draws itself.
    rc = base->xOpen(base, name, file, flags, out_flags);
  } else {
    static std::mutex replacing;
    {
      std::lock_guard lock(replacing);
      if (!replace_open_call()) return SQLITE_CANTOPEN;
    }
    refused = RefusedEntry{};
    last_opened.reset();
    judged_name = name;
    rc = base->xOpen(base, name, file, flags, out_flags);
    judged_name = nullptr;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) opened_database = rc == SQLITE_OK ? last_opened : std::nullopt;
    if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 && rc == SQLITE_OK && last_opened) {
      mark->journal_name = name;
      mark->journal = last_opened;
    }
  }
  // A failed open may still have set methods, which SQLite then calls to close the file.
  if (file->pMethods == nullptr || file->pMethods->iVersion <= 1) return rc;
  const sqlite3_io_methods* methods = version_one(file->pMethods);
  if (methods == nullptr) {
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  mark->original = file->pMethods;
  file->pMethods = methods;
  return rc;
}

}  // namespace

const char* folder_vfs_name() {
  static const char* const name = [] {
    static sqlite3_vfs vfs = *unix_vfs();
    vfs.zName = "tovik-folder";
    vfs.szOsFile = static_cast<int>(mark_offset() + sizeof(OpenedMark));
    vfs.pNext = nullptr;
    vfs.xFullPathname = keep_absolute_path;
    vfs.xOpen = open_regular_without_shared_memory;
    vfs.xAccess = access_regular_files;
    vfs.xDelete = delete_regular_files;
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

std::string path_in_folder(int folder, std::string_view name) {
  return fmt::format("{}/{}", core::descriptor_entry(folder), name);
}

std::optional<FileId> take_opened_database() { return std::exchange(opened_database, std::nullopt); }

std::optional<RefusedEntry> take_refused_entry() {
  if (refused.path.empty()) return std::nullopt;
  RefusedEntry entry = std::exchange(refused, RefusedEntry{});
  std::string& path = entry.path;
  // A path through a folder's descriptor (see `path_in_folder`) is told by the folder's path, as
  // the folder has it now: its first part that is some descriptor's entry is that folder.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string_view head(path.data(), slash);
    const size_t last = head.rfind('/');
    int fd = -1;
    const auto [end, error] = std::from_chars(head.data() + last + 1, head.data() + head.size(), fd);
    if (error != std::errc() || end != head.data() + head.size() || fd < 0 || core::descriptor_entry(fd) != head) {
      continue;
    }
    std::array<char, 4096> folder{};
    const ssize_t length = ::readlink(std::string(head).c_str(), folder.data(), folder.size());
    if (length > 0 && static_cast<size_t>(length) < folder.size() && folder[0] == '/') {
      path.replace(0, slash, folder.data(), static_cast<size_t>(length));
    }
    break;
  }
  return entry;
}

}  // namespace tovik::atlas::storage
