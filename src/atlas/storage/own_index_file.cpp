// The linked file is read only through SQLite: a descriptor of this process opened and closed on it
// outside SQLite would drop every POSIX lock the process holds on that file (a live connection of
// this very process may hold it), which SQLite's own bookkeeping of shared descriptors avoids. The
// read-only connection reaches it through the folder's file system, which lets that one open through
// (see `LinkedRead`); its "-journal" and "-wal" with more than one link still count as absent.
#include "atlas/storage/own_index_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/rollback_journal.h"
#include "core/ended_process_files.h"
#include "core/file_read.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas::storage {
namespace {

using core::AtlasError;
using core::log::Level;

constexpr std::string_view kTarget = "tovik_atlas::storage::repository";
// Free temporary names tried before giving up; a name is taken only by a copy under way or left by
// a process that ended during one.
constexpr int kNameAttempts = 16;
constexpr int kRounds = 4;

std::unexpected<AtlasError> no_copy(const std::filesystem::path& shown_path, std::string_view why) {
  return std::unexpected(AtlasError::database(
      "open", fmt::format("{}: {} {} and no file of its own can be made for it: {}", sqlite3_errstr(SQLITE_CANTOPEN),
                          core::path_text(shown_path), RefusedEntry{{}, true}.reason(), why)));
}

// The status of the regular file with more than one link that `name` holds; none for anything else.
std::optional<struct stat> linked_file(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1) {
    return std::nullopt;
  }
  return st;
}

// The folder opened for reading, locked (flock, which no SQLite lock meets) so that two processes
// giving the same name a file take turns; it is also what the folder is synced through after the
// rename. Where the folder cannot be opened so, the work goes on without the lock.
class FolderTurn {
 public:
  explicit FolderTurn(int folder) : fd_(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  void sync() const {
    if (fd_.get() >= 0) ::fsync(fd_.get());
  }

 private:
  // Closing the descriptor releases the lock.
  core::UniqueFd fd_;
};

// A new, empty file made exclusively in the folder under a name of its own, removed with its
// journal when dropped before it is renamed.
class NewFile {
 public:
  static std::expected<NewFile, int> make(int folder, const std::string& file_name) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = fmt::format("{}{}{}-{}", file_name, kOwnCopyInfix, ::getpid(), attempt);
      const core::UniqueFd fd(
          ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
      if (fd.get() >= 0) return NewFile(folder, std::move(name));
      if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
  }
  NewFile(NewFile&& other) noexcept : folder_(other.folder_), name_(std::exchange(other.name_, {})) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() {
    if (name_.empty()) return;
    ::unlinkat(folder_, name_.c_str(), 0);
    ::unlinkat(folder_, (name_ + "-journal").c_str(), 0);
  }
  const std::string& name() const { return name_; }
  /// Renames the file over `target` in its folder; errno when that fails (the file is then removed).
  std::expected<void, int> rename_over(const std::string& target) {
    if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) return std::unexpected(errno);
    name_.clear();
    return {};
  }

 private:
  NewFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  int folder_;
  std::string name_;
};

// Copies the whole database `source` has open into `target`'s empty file, in one step: it reads
// under the read transaction `source` holds, so the copy is of one state of the file.
std::expected<void, SqliteError> copy_database(Connection& source, Connection& target) {
  sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
  if (backup == nullptr) {
    return std::unexpected(SqliteError{sqlite3_extended_errcode(target.handle()), sqlite3_errmsg(target.handle())});
  }
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) return std::unexpected(SqliteError{step, sqlite3_errstr(step)});
  if (finish != SQLITE_OK) return std::unexpected(SqliteError{finish, sqlite3_errmsg(target.handle())});
  return {};
}

// What the linked file is found to hold, read under the lock of the transaction `source` begins: an
// index to copy, or else what it holds instead, for the warning.
struct Found {
  bool index = false;
  std::string_view otherwise;
};

std::expected<Found, std::string> judge_linked(Connection& source) {
  // The folder's file system reads no database in WAL mode without setting it back to the rollback
  // journal, which would write the other names' file; so it cannot be copied, ever.
  if (wal_in_the_way(source.handle())) return Found{false, "an index in WAL journal mode"};
  if (auto begun = source.exec("BEGIN"); !begun) return std::unexpected(std::move(begun.error().message));
  auto tables = held_tables(source);
  if (tables) return *tables == HeldTables::Index ? Found{true, {}} : Found{false, "no index"};
  // Not a database, or a damaged one: nothing in it can be copied. Anything else (the lock cannot
  // be had now, say) may pass, and fails this open only.
  const int code = tables.error().code & 0xff;
  if (code == SQLITE_NOTADB) return Found{false, "no index"};
  if (code == SQLITE_CORRUPT) return Found{false, "a damaged database"};
  return std::unexpected(std::move(tables.error().message));
}

}  // namespace

void remove_copies_of_ended_processes(int folder, const std::string& file_name) {
  core::remove_files_of_ended_processes(folder, file_name + std::string(kOwnCopyInfix));
}

std::expected<HeldTables, SqliteError> held_tables(Connection& connection) {
  auto stmt = connection.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  static const std::unordered_set<std::string_view> kIndexTables = {"schema_version", "artifacts", "metadata",
                                                                    "scan_runs"};
  HeldTables held = HeldTables::None;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return held;
    if (kIndexTables.contains(stmt->column_text(0))) return HeldTables::Index;
    held = HeldTables::Foreign;
  }
}

std::expected<void, AtlasError> give_index_its_own_file(int folder, const std::string& file_name,
                                                       const std::filesystem::path& shown_path) {
  if (!linked_file(folder, file_name)) return {};
  const FolderTurn turn(folder);
  remove_copies_of_ended_processes(folder, file_name);
  // Another program may put another file under the name while it is read; a few rounds settle it.
  for (int round = 0; round < kRounds; ++round) {
    // Judged again in turn: another process may have given the name its own file meanwhile.
    const std::optional<struct stat> judged = linked_file(folder, file_name);
    if (!judged) return {};
    const FileId judged_id{judged->st_dev, judged->st_ino};
    auto still_judged = [&] {
      const std::optional<struct stat> now = linked_file(folder, file_name);
      return now && FileId{now->st_dev, now->st_ino} == judged_id;
    };

    const std::string path = path_in_folder(folder, file_name);
    auto source = [&] {
      const LinkedRead allowed(path);
      return Connection::open_read_only(path, kBusyTimeoutMs, folder_vfs_name());
    }();
    const std::optional<FileId> read = take_opened_database();
    if (!source) return no_copy(shown_path, source.error().message);
    if (read && *read != judged_id) continue;
    auto found = judge_linked(*source);
    if (!found) return no_copy(shown_path, found.error());

    auto made = NewFile::make(folder, file_name);
    if (!made) return no_copy(shown_path, core::os_error_text(made.error()));
    if (found->index) {
      auto target = Connection::open(path_in_folder(folder, made->name()), kBusyTimeoutMs, folder_vfs_name());
      if (!target) return no_copy(shown_path, target.error().message);
      if (auto ok = copy_database(*source, *target); !ok) return no_copy(shown_path, ok.error().message);
    }
    // A file put under the name since is not the one read, and not this copy's to replace.
    if (!still_judged()) continue;
    if (auto renamed = made->rename_over(file_name); !renamed) {
      return no_copy(shown_path, core::os_error_text(renamed.error()));
    }
    turn.sync();
    if (found->index) {
      TOVIK_EVENT(Level::Info, kTarget,
                  "Index database file has more than one link: the index goes on in a copy of its own",
                  {"path", core::log::display(core::path_text(shown_path))});
    } else {
      TOVIK_EVENT(Level::Warn, kTarget,
                  "Index database file has more than one link and no index can be copied out of it: a new empty "
                  "index takes its place, the file itself is left as it is",
                  {"path", core::log::display(core::path_text(shown_path))},
                  {"holds", found->otherwise});
    }
    return {};
  }
  return no_copy(shown_path, "its name keeps being given other files");
}

}  // namespace tovik::atlas::storage
