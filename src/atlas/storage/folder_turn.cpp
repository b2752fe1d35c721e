// A wait for the turn polls the lock rather than blocking in flock: a blocked call is ended by no
// deadline, and a signal whose handler the interpreter runs later (Ctrl-C, say) would not end it
// either. Between attempts it sleeps, a little longer each time up to a few milliseconds, and asks
// whether a signal ends the wait.
#include "atlas/storage/folder_turn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "core/wait_interruption.h"

namespace tovik::atlas::storage {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr milliseconds kLongestPause{20};

core::UniqueFd open_folder(int folder) {
  return core::UniqueFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// 0 when had, EWOULDBLOCK when another holds it, another errno where the folder cannot be locked.
int try_lock(int fd, int operation = LOCK_EX) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

PolledWait::PolledWait(milliseconds wait) : deadline_(steady_clock::now() + wait) {}

std::expected<void, TurnRefused> PolledWait::pause() {
  if (core::wait_interrupted()) return std::unexpected(TurnRefused::Interrupted);
  const steady_clock::time_point now = steady_clock::now();
  if (now >= deadline_) return std::unexpected(TurnRefused::Busy);
  std::this_thread::sleep_for(std::min<steady_clock::duration>(pause_, deadline_ - now));
  pause_ = std::min(pause_ * 2, kLongestPause);
  return {};
}

core::UniqueFd FolderTurn::open_for_turns(int folder) { return open_folder(folder); }

std::expected<FolderTurn, TurnRefused> FolderTurn::try_take(int turns) { return try_take_as(turns, LOCK_EX); }

std::expected<FolderTurn, TurnRefused> FolderTurn::try_take_shared(int turns) { return try_take_as(turns, LOCK_SH); }

std::expected<FolderTurn, TurnRefused> FolderTurn::try_take_as(int turns, int operation) {
  FolderTurn turn{core::UniqueFd()};
  if (turns < 0) return turn;
  const int err = try_lock(turns, operation);
  if (err == EWOULDBLOCK) return std::unexpected(TurnRefused::Busy);
  if (err == 0) turn.borrowed_ = turns;
  return turn;
}

FolderTurn::~FolderTurn() {
  if (borrowed_ >= 0) ::flock(borrowed_, LOCK_UN);
}

std::optional<FolderTurn> FolderTurn::take_if_free(int folder) {
  core::UniqueFd fd = open_folder(folder);
  if (fd.get() < 0 || try_lock(fd.get()) != 0) return std::nullopt;
  return FolderTurn(std::move(fd));
}

void FolderTurn::sync() const {
  if (fd_.get() >= 0) ::fsync(fd_.get());
  if (borrowed_ >= 0) ::fsync(borrowed_);
}

}  // namespace tovik::atlas::storage
