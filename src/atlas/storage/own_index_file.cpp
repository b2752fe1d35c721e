// The rule: the journals beside the name go in the folder's turn, right before the rename, while the
// name still holds the linked file; openers take the turn shared (see Repository::open), so none
// opens the name in between. flock keeps no queue, so a process waiting for the turn would meet
// openers taking it shared one after another; it makes its new file before it waits and holds a
// flock on it, and openers that find such a file held let it go first (see `a_giver_waits`). While
// it waits, the file is filled with what an open writes (the schema), so that the openers that
// follow find nothing to write on a file another giver could take the name from at any moment.
//
// Why before the rename: after it, a journal with more than one link would count as absent under
// its other names (see folder_vfs.h) while their database has one link, and they would read it
// without its journal. Why the file itself is never opened: closing a descriptor of it would drop
// every POSIX lock this process holds on it, a live connection's too.
//
// What is left: a connection already open on the file judges its links only as a call begins. If
// the file's other names go at that very moment (`rm -rf` of the copy), that call reads the file
// without the removed journal; the next one follows the name to the new file.
#include "atlas/storage/own_index_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "atlas/storage/folder_turn.h"
#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/repository.h"
#include "core/ended_process_files.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas::storage {
namespace {

using core::AtlasError;
using core::log::Level;

constexpr std::string_view kTarget = "tovik_atlas::storage::repository";
// Free temporary names tried before giving up; a name is taken only by a file under way or left by
// a process that ended while it made one.
constexpr int kNameAttempts = 16;
constexpr int kRounds = 4;
// Tries at the new file's flock; only an opener's look at it, a moment long, stands in the way.
constexpr int kAnnounceAttempts = 20;

std::unexpected<AtlasError> no_own_file_error(const std::filesystem::path& shown_path, std::string_view why) {
  return std::unexpected(AtlasError::database(
      "open", fmt::format("{}: {} {} and no file of its own can be made for it: {}", sqlite3_errstr(SQLITE_CANTOPEN),
                          core::path_text(shown_path), kLinkedEntryReason, why)));
}

// The status of the regular file with more than one link that `name` holds; none for anything else.
std::optional<struct stat> linked_file(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1) {
    return std::nullopt;
  }
  return st;
}

// Whether `name` still holds the file `judged` describes, with however many links.
bool holds(int folder, const std::string& name, const struct stat& judged) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == judged.st_dev &&
         st.st_ino == judged.st_ino;
}

// Removes the regular files under the name's journal and log; their names, for the warning.
std::vector<std::string> remove_journals(int folder, const std::string& file_name) {
  std::vector<std::string> removed;
  for (const char* suffix : {"-journal", "-wal"}) {
    std::string name = file_name + suffix;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(folder, name.c_str(), 0) == 0) {
      removed.push_back(std::move(name));
    }
  }
  return removed;
}

// Whether `fd`, a regular file, is flock-held by an open of it elsewhere (another process's or
// another of this process's).
bool flock_held(int fd) {
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return false;
}

// Whether the entry `name` in `folder` is a file a live giver holds while it waits (see `NewFile`).
// Only a regular file with one link is opened: closing a descriptor of the database itself (a link
// put under such a name) would drop this process's SQLite locks on it.
bool held_by_a_waiting_giver(int folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return false;
  }
  const core::UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd.get() >= 0 && flock_held(fd.get());
}

// A new, empty file made exclusively in the folder under a name of its own, removed when dropped
// before it is renamed. Until `unlock`, an exclusive flock on it tells openers that its maker waits
// for the folder's turn, so that they let it go first (flock keeps no queue of its own); a maker
// killed meanwhile leaves a file nobody holds.
class NewFile {
 public:
  static std::expected<NewFile, int> make(int folder, const std::string& file_name) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = fmt::format("{}{}{}-{}", file_name, kNewIndexInfix, ::getpid(), attempt);
      core::UniqueFd fd(
          ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(errno);
      }
      struct stat made {};
      if (::fstat(fd.get(), &made) != 0) {
        const int err = errno;
        ::unlinkat(folder, name.c_str(), 0);
        return std::unexpected(err);
      }
      return NewFile(folder, std::move(name), std::move(fd), made);
    }
    return std::unexpected(EEXIST);
  }
  NewFile(NewFile&& other) noexcept
      : folder_(other.folder_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)), made_(other.made_) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() {
    if (!name_.empty() && still_named()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  /// Holds the file's flock. An opener looking at the file holds a shared one for a moment, which
  /// the next tries outlast; a file left unheld only loses its maker its place among the openers.
  void announce() {
    for (int attempt = 0; attempt < kAnnounceAttempts; ++attempt) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  /// Whether the name still holds this file: another process in the folder's turn may have removed
  /// it meanwhile (its maker looking ended to it, being of another PID namespace).
  bool still_named() const { return holds(folder_, name_, made_); }
  const std::string& name() const { return name_; }
  /// Closes the file, and so releases its flock: once it is the database, no descriptor of this
  /// one may remain, whose closing would drop SQLite's locks on it.
  void unlock() { fd_ = core::UniqueFd(); }
  /// Renames the file over `target` in its folder; errno when that fails (the file is then removed).
  std::expected<void, int> rename_over(const std::string& target) {
    unlock();
    if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) return std::unexpected(errno);
    name_.clear();
    return {};
  }

 private:
  NewFile(int folder, std::string name, core::UniqueFd fd, const struct stat& made)
      : folder_(folder), name_(std::move(name)), fd_(std::move(fd)), made_(made) {}
  int folder_;
  std::string name_;
  core::UniqueFd fd_;
  // The file as made, by which the name is told to hold it still.
  struct stat made_;
};

// Earlier versions copied a linked index into files named so, with their journals, and a process
// killed during the copy left them behind.
constexpr std::string_view kEarlierCopyInfix = ".own-copy-";

// The removal itself, for a caller that has the folder's turn. A file whose maker looks ended but
// holds it (one of another PID namespace, waiting for the turn) is left.
void remove_files_of_ended_makers(int folder, const std::string& file_name) {
  core::remove_files_of_ended_processes(folder, file_name + std::string(kNewIndexInfix), held_by_a_waiting_giver);
  core::remove_files_of_ended_processes(folder, file_name + std::string(kEarlierCopyInfix));
}

}  // namespace

bool a_giver_waits(int folder, const std::string& file_name) {
  return core::any_entry(folder, file_name + std::string(kNewIndexInfix), held_by_a_waiting_giver);
}

void remove_new_files_of_ended_processes(int folder, const std::string& file_name) {
  if (const std::optional<FolderTurn> turn = FolderTurn::take_if_free(folder)) {
    remove_files_of_ended_makers(folder, file_name);
  }
}

std::expected<void, AtlasError> give_index_its_own_file(int folder, const std::string& file_name,
                                                       const std::filesystem::path& shown_path,
                                                       const std::function<void(const std::string&)>& fill) {
  if (!linked_file(folder, file_name)) return {};
  // Made and held before the wait, so that openers coming meanwhile let this process go first.
  auto made = NewFile::make(folder, file_name);
  if (!made) return no_own_file_error(shown_path, core::os_error_text(made.error()));
  made->announce();
  if (fill) fill(made->name());
  auto turn = FolderTurn::take(folder, std::chrono::milliseconds(kBusyTimeoutMs));
  if (!turn) {
    if (turn.error() == TurnRefused::Interrupted) return no_own_file_error(shown_path, "interrupted by a signal");
    return no_own_file_error(shown_path,
                   fmt::format("{} is locked by another process", core::path_text(shown_path.parent_path())));
  }
  made->unlock();
  remove_files_of_ended_makers(folder, file_name);
  std::optional<NewFile> file(std::move(*made));
  // Another program may put another file under the name meanwhile; a few rounds settle it.
  for (int round = 0; round < kRounds; ++round) {
    // Judged again in turn: another process may have given the name its own file meanwhile.
    const std::optional<struct stat> judged = linked_file(folder, file_name);
    if (!judged) return {};
    if (!file || !file->still_named()) {
      file.reset();
      auto remade = NewFile::make(folder, file_name);
      if (!remade) return no_own_file_error(shown_path, core::os_error_text(remade.error()));
      file.emplace(std::move(*remade));
      file->unlock();
      if (fill) fill(file->name());
    }
    // A file put under the name since is not the one judged, and its journals are not this one's.
    if (!holds(folder, file_name, *judged)) continue;
    const std::vector<std::string> removed = remove_journals(folder, file_name);
    auto renamed = file->rename_over(file_name);
    file.reset();
    if (!renamed) return no_own_file_error(shown_path, core::os_error_text(renamed.error()));
    turn->sync();
    // The journals removed are named, for whoever looks for one.
    constexpr std::string_view kReplaced =
        "Index database file has more than one link: a new empty index takes its place, the file itself is left "
        "as it is";
    if (removed.empty()) {
      TOVIK_EVENT(Level::Warn, kTarget, kReplaced, {"path", core::log::display(core::path_text(shown_path))});
    } else {
      TOVIK_EVENT(Level::Warn, kTarget, kReplaced, {"path", core::log::display(core::path_text(shown_path))},
                  {"removed", fmt::format("{}", fmt::join(removed, ", "))});
    }
    return {};
  }
  return no_own_file_error(shown_path, "its name keeps being given other files");
}

}  // namespace tovik::atlas::storage
