// The unix file system of SQLite with the changes folder_vfs.h lists. Why each one:
// - Whose journal: SQLite takes a journal beside a database's name, with no lock on its own file,
//   for its own hot journal. After another process gave the name a new file, that journal is the
//   new file's writer's: played back, it wrecks the old file (another project's index, for a
//   linked one), and deleted, it leaves that writer without its rollback.
// - Regular files with one link: a device or FIFO under the name would be opened and written, and
//   a hard link's other name (a project file) would be rewritten, with its mode and owner. The
//   check cannot precede the open (the name may change between), so the "open" system call in the
//   unix table is replaced; the replacement judges only the name this file system is opening on
//   the calling thread, takes it with O_PATH (no driver runs, no FIFO opens), and opens the judged
//   file through /proc/self/fd.
// - No shared memory: another program may switch the index to WAL mode, and a "-shm" mapping it
//   then cuts short would kill this process with SIGBUS.
// - Absolute paths kept: the unix file system would resolve /proc/self/fd/N back into the
//   folder's current name.
#include "atlas/storage/folder_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <expected>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "atlas/storage/sqlite.h"
#include "core/file_read.h"
#include "core/wait_interruption.h"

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

// ---- Whose journal ----------------------------------------------------------------------------

// What this file system keeps of an open file, after the unix file system's own data of it.
struct OpenedMark {
  // The methods the unix file system gave the file, which the copies' methods call.
  const sqlite3_io_methods* original = nullptr;
  // A database's file: its name as SQLite gave it (valid until its close) and the file opened.
  bool database = false;
  const char* name = nullptr;
  FileId file;
  // A journal or log: its name, as above, and the very file its open gave, which its delete takes.
  std::optional<FileId> journal;
  // Tells this mark from one made later at the same address, for the thread's note below.
  uint64_t serial = 0;
};
static_assert(std::is_trivially_destructible_v<OpenedMark>);

// The databases open through this file system, by name. A name is nearly always one connection's
// own (it runs through the descriptor of the folder its repository holds), but a second connection
// may share it.
struct OpenDatabases {
  std::mutex mutex;
  std::vector<const OpenedMark*> marks;
};
OpenDatabases& open_databases() {
  static OpenDatabases* const databases = new OpenDatabases();
  return *databases;
}
std::atomic<uint64_t> next_serial{1};

// The database this thread's connection last worked on. SQLite touches its database file within the
// same call before any journal or log step: a SHARED lock before it asks whether a hot journal
// exists, the moved check (a file control) before it opens one, the commit's writes before it
// deletes one; every method of a database file notes it here.
struct WorkingDatabase {
  const OpenedMark* mark = nullptr;
  uint64_t serial = 0;
};
thread_local WorkingDatabase working_database;

// Nothing under the name: a path that leads nowhere. Any other errno (EIO, ESTALE, EACCES...) says
// nothing of what is there, which may be this very connection's journal.
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

// The regular file under `name`, none where there is none; the errno where its status cannot be read.
std::expected<std::optional<FileId>, int> file_under(const char* name) {
  struct stat st {};
  if (::lstat(name, &st) != 0) {
    if (absent(errno)) return std::nullopt;
    return std::unexpected(errno);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The database file that the connection asking about `path`, a journal or log beside `database`, has
// open: this thread's working database where it has that name; otherwise whichever file open under
// that name the name holds, as the name's other connections have it. None where no connection of
// this file system has it open (the rule then has nothing to judge by).
std::optional<FileId> asking_database(std::string_view database, const std::optional<FileId>& held) {
  OpenDatabases& databases = open_databases();
  std::lock_guard lock(databases.mutex);
  std::optional<FileId> any;
  for (const OpenedMark* mark : databases.marks) {
    if (mark->name != database) continue;
    if (mark == working_database.mark && mark->serial == working_database.serial) return mark->file;
    if (!any || mark->file == held) any = mark->file;
  }
  return any;
}

// The one rule of journals and logs: one belongs to the file its database's name holds, and a
// connection sees, opens or plays back it only while that name still holds the very file the
// connection has open. Once another process gave the name a new file (a linked index getting its
// own, an index rebuilt and renamed over it), the journal there is the new file's: played into the
// old file, it would wreck whatever other name still holds that file. (Deletes go by the journal's
// own file where it is known; see `delete_regular_files`.) A name whose status cannot be read holds
// nothing this connection may write by.
bool name_holds(std::string_view database, const std::optional<FileId>& file) {
  const auto held = file_under(std::string(database).c_str());
  return held && *held && file && **held == *file;
}

// Whether `path`, a journal or log, lies beside a name that no longer holds the asking connection's
// file; the errno where that name's status cannot be read, since the rule then cannot be judged.
std::expected<bool, int> moved_from_beside(const char* path) {
  const std::string_view database = database_name_of(path);
  if (database.empty()) return false;
  const auto held = file_under(std::string(database).c_str());
  if (!held) return std::unexpected(held.error());
  const std::optional<FileId> asking = asking_database(database, *held);
  return asking && asking != *held;
}

// The journal or log a connection of this thread has just closed, and the file its open gave, for
// the delete that follows at once: SQLite closes a journal right before it deletes it by name. Any
// other call of this file system on the thread forgets it, so that a later delete under that name
// (of a journal opened by someone else since) is never taken for that one.
struct ClosedJournal {
  std::string name;
  FileId file;
};
thread_local std::optional<ClosedJournal> closed_journal;

void forget_closed_journal() {
  if (closed_journal) closed_journal.reset();
}

// A hot journal that cannot be seen would be read past, so where a status cannot be read the
// question fails rather than answer "none".
int access_regular_files(sqlite3_vfs* /*vfs*/, const char* path, int flags, int* out) {
  sqlite3_vfs* base = unix_vfs();
  forget_closed_journal();
  if (flags != SQLITE_ACCESS_EXISTS) return base->xAccess(base, path, flags, out);
  *out = 0;
  struct stat st {};
  if (::lstat(path, &st) != 0) return absent(errno) ? SQLITE_OK : SQLITE_IOERR_ACCESS;
  // As the unix file system, an empty file counts as none: SQLite makes it afresh when needed.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || st.st_size == 0) return SQLITE_OK;
  const auto moved = moved_from_beside(path);
  if (!moved) return SQLITE_IOERR_ACCESS;
  *out = *moved ? 0 : 1;
  return SQLITE_OK;
}

// Deletes only a regular file with one link: anything else under the name (another process put it
// there since, or another name shares the file) was never SQLite's to delete, and counts as deleted,
// as does one already gone. The journal or log a connection has just closed is deleted only where
// the very file it opened is still under its name, however many names it has and whatever its
// database's name holds by then: left beside a file renamed in, it would be played into that file,
// and a file put under its name since (its own was removed under it) is another connection's. A
// delete of anything else keeps the rule of journals. (A failure here would fail a commit whose
// journal is gone, which is a committed transaction.)
//
// A journal that another name was linked to meanwhile (`cp -al` of the project while a write ran)
// is emptied before its own name goes: the delete is the commit, and under the other name, beside a
// database that is this very file, it would otherwise be played back as hot once that name is its
// last, undoing the committed write and any written after it. An empty journal is no journal.
void empty_linked_journal(const char* path, const FileId& file) {
  const core::UniqueFd handle(::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (handle.get() < 0 || ::fstat(handle.get(), &st) != 0 || FileId{st.st_dev, st.st_ino} != file ||
      st.st_nlink <= 1) {
    return;
  }
  const core::UniqueFd fd(::open(core::descriptor_entry(handle.get()).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  int rc = 0;
  do {
    rc = ::ftruncate(fd.get(), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) ::fsync(fd.get());
}

int delete_regular_files(sqlite3_vfs* /*vfs*/, const char* path, int sync_dir) {
  sqlite3_vfs* base = unix_vfs();
  const std::optional<ClosedJournal> closed = std::exchange(closed_journal, std::nullopt);
  struct stat st {};
  if (::lstat(path, &st) != 0) return errno == ENOENT ? SQLITE_OK : base->xDelete(base, path, sync_dir);
  if (!S_ISREG(st.st_mode)) return SQLITE_OK;
  if (closed && closed->name == path) {
    // Its own journal goes under its name even where another name was linked to it meanwhile,
    // emptied first: the other name keeps the file, holding nothing to play back.
    if (closed->file != FileId{st.st_dev, st.st_ino}) return SQLITE_OK;
    if (st.st_nlink > 1) empty_linked_journal(path, closed->file);
  } else {
    if (st.st_nlink > 1) return SQLITE_OK;
    // Where the database's name cannot be judged, the journal is left, as beside a moved one.
    const auto moved = moved_from_beside(path);
    if (!moved || *moved) return SQLITE_OK;
  }
  const int rc = base->xDelete(base, path, sync_dir);
  return rc == SQLITE_IOERR_DELETE_NOENT ? SQLITE_OK : rc;
}

// ---- Opening regular files only ----------------------------------------------------------------

using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);

// The name this file system is opening on this thread, which the replaced "open" judges; none
// outside its xOpen. `judged_database`: that name is a database's.
thread_local const char* judged_name = nullptr;
thread_local bool judged_database = false;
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
  // Another process may make, remove or replace the name between the steps; it is tried again at
  // once, for as long as a lock is waited for, unless a signal ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (bool first = true;; first = false) {
    if (!first && (std::chrono::steady_clock::now() >= deadline || core::wait_interrupted())) return fail(EAGAIN);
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
}

int open_call(const char* path, int flags, int mode) {
  if (judged_name != nullptr && std::strcmp(path, judged_name) == 0) return open_regular_file(path, flags, mode);
  return previous_open.load(std::memory_order_acquire)(path, flags, mode);
}

// The "stat" the unix file system had before it was replaced.
std::atomic<StatCall> previous_stat{nullptr};

// The file whose status the judged database's name gave, until the open ends.
thread_local std::optional<FileId> stat_judged;

// Before it opens a database, the unix file system looks for a descriptor that another connection
// of this process closed while a lock on the file was still held (closing it would have dropped
// that lock), by the device and inode of the name's status, and hands that out instead of opening
// the name. The status is judged as an open is: a regular file with one link is noted, so that the
// connection knows the file it was handed; anything else has none, and the name is then opened.
int stat_call(const char* path, struct stat* st) {
  if (!judged_database || judged_name == nullptr || std::strcmp(path, judged_name) != 0) {
    return previous_stat.load(std::memory_order_acquire)(path, st);
  }
  struct stat judged {};
  if (::lstat(path, &judged) != 0 || !S_ISREG(judged.st_mode) || judged.st_nlink > 1) {
    errno = ENOENT;
    return -1;
  }
  stat_judged = FileId{judged.st_dev, judged.st_ino};
  *st = judged;
  return 0;
}

// Puts `ours` in the unix file system's table under `call`, again if another user of the library
// has set the table back since; false when that cannot be done. What it passes other calls on to
// (`previous`) is the call found the first time: one put there later may itself pass on to ours.
template <typename Call>
bool replace_system_call(const char* call, Call ours, std::atomic<Call>& previous) {
  sqlite3_vfs* base = unix_vfs();
  const auto replacement = reinterpret_cast<sqlite3_syscall_ptr>(ours);
  const sqlite3_syscall_ptr current = base->xGetSystemCall(base, call);
  if (current == replacement) return true;
  if (current == nullptr) return false;
  if (previous.load(std::memory_order_acquire) == nullptr) {
    previous.store(reinterpret_cast<Call>(current), std::memory_order_release);
  }
  return base->xSetSystemCall(base, call, replacement) == SQLITE_OK;
}

bool replace_system_calls() {
  return replace_system_call("open", &open_call, previous_open) &&
         replace_system_call("stat", &stat_call, previous_stat);
}

size_t mark_offset() {
  const size_t size = static_cast<size_t>(unix_vfs()->szOsFile);
  return (size + alignof(OpenedMark) - 1) / alignof(OpenedMark) * alignof(OpenedMark);
}

OpenedMark* mark_of(sqlite3_file* file) {
  return std::launder(reinterpret_cast<OpenedMark*>(reinterpret_cast<char*>(file) + mark_offset()));
}

// Every method of a database file notes it as this thread's working database first.
template <auto Method, typename... Args>
int noting_database(sqlite3_file* file, Args... args) {
  forget_closed_journal();
  const OpenedMark* mark = mark_of(file);
  if (mark->database) working_database = WorkingDatabase{mark, mark->serial};
  return (mark->original->*Method)(file, args...);
}

// A write transaction takes the EXCLUSIVE lock before its first write to the database file; where
// the name holds another file by then, no write starts, as for SQLite's moved database. One already
// writing finishes on its file, commit or rollback: half a transaction would be worse.
int lock_unless_moved(sqlite3_file* file, int level) {
  forget_closed_journal();
  const OpenedMark* mark = mark_of(file);
  if (mark->database) {
    working_database = WorkingDatabase{mark, mark->serial};
    if (level == SQLITE_LOCK_EXCLUSIVE && !name_holds(mark->name, mark->file)) return SQLITE_READONLY_DBMOVED;
  }
  return mark->original->xLock(file, level);
}

int close_noting(sqlite3_file* file) {
  const OpenedMark* mark = mark_of(file);
  forget_closed_journal();
  if (mark->journal) closed_journal = ClosedJournal{mark->name, *mark->journal};
  if (mark->database) {
    OpenDatabases& databases = open_databases();
    std::lock_guard lock(databases.mutex);
    std::erase(databases.marks, mark);
  }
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

// `methods` as version 1 (no shared memory, no mapped reads), with the methods above; none when no
// slot is left.
const sqlite3_io_methods* version_one(const sqlite3_io_methods* methods) {
  static MethodCopies* const table = new MethodCopies();
  std::lock_guard lock(table->mutex);
  for (size_t i = 0; i < table->originals.size(); ++i) {
    if (table->originals[i] == methods) return &table->copies[i];
    if (table->originals[i] == nullptr) {
      sqlite3_io_methods& copy = table->copies[i];
      copy = *methods;
      copy.iVersion = 1;
      copy.xClose = close_noting;
      copy.xLock = lock_unless_moved;
      copy.xRead = noting_database<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>;
      copy.xWrite = noting_database<&sqlite3_io_methods::xWrite, const void*, int, sqlite3_int64>;
      copy.xTruncate = noting_database<&sqlite3_io_methods::xTruncate, sqlite3_int64>;
      copy.xSync = noting_database<&sqlite3_io_methods::xSync, int>;
      copy.xFileSize = noting_database<&sqlite3_io_methods::xFileSize, sqlite3_int64*>;
      copy.xUnlock = noting_database<&sqlite3_io_methods::xUnlock, int>;
      copy.xCheckReservedLock = noting_database<&sqlite3_io_methods::xCheckReservedLock, int*>;
      copy.xFileControl = noting_database<&sqlite3_io_methods::xFileControl, int, void*>;
      table->originals[i] = methods;
      return &copy;
    }
  }
  return nullptr;
}

bool is_copy(const sqlite3_io_methods* methods) {
  // Every copy's close is the same function.
  return methods != nullptr && methods->xClose == close_noting;
}

int open_regular_without_shared_memory(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int flags,
                                       int* out_flags) {
  sqlite3_vfs* base = unix_vfs();
  forget_closed_journal();
  OpenedMark* mark = new (mark_of(file)) OpenedMark();
  const bool beside = (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  bool unjudged = false;
  int rc = SQLITE_OK;
  if (name == nullptr) {
    // A temporary file of SQLite's own making, by a name it draws itself.
    rc = base->xOpen(base, name, file, flags, out_flags);
  } else {
    // No journal or log of a file that is no longer this connection's is opened at all, nor one
    // beside a name whose status cannot be read.
    if (beside) {
      const auto moved = moved_from_beside(name);
      if (!moved) return SQLITE_CANTOPEN;
      if (*moved) return SQLITE_READONLY_DBMOVED;
    }
    static std::mutex replacing;
    {
      std::lock_guard lock(replacing);
      if (!replace_system_calls()) return SQLITE_CANTOPEN;
    }
    refused = RefusedEntry{};
    last_opened.reset();
    judged_name = name;
    judged_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    stat_judged.reset();
    rc = base->xOpen(base, name, file, flags, out_flags);
    judged_name = nullptr;
    judged_database = false;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && rc == SQLITE_OK && !last_opened) {
      // Handed a descriptor left open rather than opened: of the file the judged status gave (see
      // `stat_call`). Without one, the file was judged by nothing and is not used at all.
      last_opened = std::exchange(stat_judged, std::nullopt);
      unjudged = !last_opened;
      if (unjudged) rc = SQLITE_CANTOPEN;
    }
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
      opened_database = rc == SQLITE_OK ? last_opened : std::nullopt;
      if (rc == SQLITE_OK && last_opened) {
        mark->database = true;
        mark->name = name;
        mark->file = *last_opened;
        mark->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (beside && rc == SQLITE_OK) {
      // Judged again once open: the name may have been given a new file while it was opened.
      const auto moved = moved_from_beside(name);
      if (!moved) rc = SQLITE_CANTOPEN;
      else if (*moved) rc = SQLITE_READONLY_DBMOVED;
      mark->name = name;
      mark->journal = last_opened;
    }
  }
  // A failed open may still have set methods, which SQLite then calls to close the file.
  if (file->pMethods == nullptr) return rc;
  const sqlite3_io_methods* methods = version_one(file->pMethods);
  if (methods == nullptr || (rc != SQLITE_OK && beside) || unjudged) {
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
    return methods == nullptr ? SQLITE_CANTOPEN : rc;
  }
  mark->original = file->pMethods;
  file->pMethods = methods;
  if (mark->database) {
    OpenDatabases& databases = open_databases();
    std::lock_guard lock(databases.mutex);
    databases.marks.push_back(mark);
  }
  return rc;
}

}  // namespace

std::string_view database_name_of(std::string_view name) {
  for (const std::string_view suffix : kJournalSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return {};
}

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

NameHolds what_name_holds(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      !is_copy(file->pMethods)) {
    return NameHolds::ItsFileAlone;
  }
  const OpenedMark* mark = mark_of(file);
  if (!mark->database) return NameHolds::ItsFileAlone;
  struct stat st {};
  if (::lstat(mark->name, &st) != 0 || !S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != mark->file) {
    return NameHolds::AnotherFile;
  }
  return st.st_nlink > 1 ? NameHolds::ItsFileLinked : NameHolds::ItsFileAlone;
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
