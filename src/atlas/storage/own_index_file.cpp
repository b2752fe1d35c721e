// The rule: the journals beside the name go in the folder's turn, right before the rename, while the
// name still holds the linked file; openers take the turn shared (see index_open.cpp), so none opens
// the name in between. flock keeps no queue, so a giver waiting for the turn would meet openers
// taking it shared one after another; it makes its new file before it waits and holds a flock on
// it, and openers that find such a file held let it go first (see `a_giver_waits`).
//
// Why before the rename: after it, a journal with more than one link would count as absent under
// its other names (see folder_vfs.h) while their database has one link, and they would read it
// without its journal. Why the file itself is never opened: closing a descriptor of it would drop
// every POSIX lock this process holds on it, a live connection's too.
//
// A new file is judged by its flock, never by its maker's process id: a process of another PID
// namespace looks ended while it lives, and a killed one's id may name a live process.
#include "atlas/storage/own_index_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "atlas/storage/folder_turn.h"
#include "atlas/storage/folder_vfs.h"
#include "core/ended_process_files.h"
#include "core/wait_interruption.h"

namespace tovik::atlas::storage {
namespace {

// Numbers the new files of this process, so that no two of its threads try the same name.
std::atomic<uint64_t> next_new_file{0};

// Whether `fd`, a regular file, is flock-held by an open of it elsewhere (another process's or
// another of this process's).
bool flock_held(int fd) {
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return false;
}

// Whether the entry `name` in `folder` is a new file that its maker holds (see `NewIndexFile`).
// Only a regular file with one link is opened: closing a descriptor of the database itself (a link
// put under such a name) would drop this process's SQLite locks on it.
bool held_by_its_maker(int folder, const char* name) {
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return false;
  }
  const core::UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd.get() >= 0 && flock_held(fd.get());
}

// Removes a regular file, never anything else put under its name.
void remove_regular(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::unlinkat(folder, name.c_str(), 0);
  }
}

// Earlier versions copied a linked index into files named so, with their journals, and a process
// killed during the copy left them behind; they held no lock, so only their maker's end tells.
constexpr std::string_view kEarlierCopyInfix = ".own-copy-";

}  // namespace

std::optional<struct stat> linked_file(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1) {
    return std::nullopt;
  }
  return st;
}

bool still_holds(int folder, const std::string& name, const struct stat& judged) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == judged.st_dev &&
         st.st_ino == judged.st_ino;
}

std::vector<std::string> remove_journals(int folder, const std::string& file_name) {
  std::vector<std::string> removed;
  for (const std::string_view suffix : kJournalSuffixes) {
    std::string name = file_name + std::string(suffix);
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(folder, name.c_str(), 0) == 0) {
      removed.push_back(std::move(name));
    }
  }
  return removed;
}

std::expected<NewIndexFile, int> NewIndexFile::make(int folder, const std::string& file_name,
                                                    std::chrono::steady_clock::time_point deadline) {
  // A name is taken only by a file of another process with this one's id (of another PID namespace,
  // or one that ended), which the next number passes.
  while (true) {
    std::string name = fmt::format("{}{}{}-{}", file_name, kNewIndexInfix, ::getpid(),
                                   next_new_file.fetch_add(1, std::memory_order_relaxed));
    core::UniqueFd fd(
        ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) {
      if (errno == EEXIST && std::chrono::steady_clock::now() < deadline) continue;
      return std::unexpected(errno);
    }
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) {
      const int err = errno;
      ::unlinkat(folder, name.c_str(), 0);
      return std::unexpected(err);
    }
    return NewIndexFile(folder, std::move(name), std::move(fd), made);
  }
}

NewIndexFile::NewIndexFile(NewIndexFile&& other) noexcept
    : folder_(other.folder_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)), made_(other.made_) {}

bool NewIndexFile::still_named() const {
  struct stat st {};
  return ::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == made_.st_dev &&
         st.st_ino == made_.st_ino && st.st_nlink == 1;
}

NewIndexFile::~NewIndexFile() {
  if (name_.empty()) return;
  // What filling it may have left beside it goes too, also where whoever had the turn removed the
  // file itself; a file put under its name since is another's, with its journals.
  if (still_holds(folder_, name_, made_)) {
    ::unlinkat(folder_, name_.c_str(), 0);
  } else if (struct stat st {}; ::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return;
  }
  remove_journals(folder_, name_);
}

void NewIndexFile::hold(std::chrono::steady_clock::time_point deadline) {
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline || core::wait_interrupted()) return;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

std::expected<void, int> NewIndexFile::rename_over(const std::string& target) {
  fd_ = core::UniqueFd();
  if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) return std::unexpected(errno);
  name_.clear();
  return {};
}

bool a_giver_waits(int folder, const std::string& file_name) {
  return core::any_entry(folder, file_name + std::string(kNewIndexInfix), [](int listed, const char* name) {
    return database_name_of(name).empty() && held_by_its_maker(listed, name);
  });
}

void remove_files_left_behind(int folder, const std::string& file_name, std::string_view keep) {
  core::any_entry(folder, file_name + std::string(kNewIndexInfix), [&](int listed, const char* entry) {
    const std::string_view name(entry);
    const std::string_view journal_owner = database_name_of(name);
    const std::string_view file = journal_owner.empty() ? name : journal_owner;
    // A journal goes with its file: kept while that is held, removed once it is gone or unheld.
    if (file == keep || held_by_its_maker(listed, std::string(file).c_str())) return false;
    remove_regular(listed, std::string(name));
    if (journal_owner.empty()) remove_journals(listed, std::string(name));
    return false;
  });
  core::remove_files_of_ended_processes(folder, file_name + std::string(kEarlierCopyInfix));
}

void remove_new_files_left_behind(int folder, const std::string& file_name) {
  if (const std::optional<FolderTurn> turn = FolderTurn::take_if_free(folder)) {
    remove_files_left_behind(folder, file_name);
  }
}

}  // namespace tovik::atlas::storage
