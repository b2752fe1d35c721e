// The turn of one process at changing what the names in a folder hold: a `flock` on the folder,
// which no SQLite lock meets. Processes giving an index database name a new file take it in turn,
// and files they make under way are removed by others only while it is had. Openers of the index
// take it shared while they open and make their first read, so that none opens the name between a
// journal's removal and the rename.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "core/file_read.h"

namespace tovik::atlas::storage {

/// Why a turn was not had.
enum class TurnRefused {
  /// Another process held it for the whole wait.
  Busy,
  /// A signal ended the wait (see `core::wait_interrupted`); its exception is pending.
  Interrupted,
};

/// A wait that polls: a pause before each further try, a little longer each time up to a few
/// milliseconds and never past the deadline; a signal whose handler raises ends it (see
/// `core::wait_interrupted`).
class PolledWait {
 public:
  explicit PolledWait(std::chrono::milliseconds wait);
  /// Sleeps before the next try; why the wait ends instead.
  std::expected<void, TurnRefused> pause();
  /// When the wait is over.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds pause_{1};
};

class FolderTurn {
 public:
  /// The turn of the folder open at `folder` (O_PATH is enough) when no other process has it now;
  /// none otherwise, and where it cannot be locked.
  static std::optional<FolderTurn> take_if_free(int folder);
  /// A descriptor of the folder open at `folder` (O_PATH is enough) to try its turn on again and
  /// again (see `try_take`); none (-1) where the folder cannot be opened for reading.
  static core::UniqueFd open_for_turns(int folder);
  /// The turn through `turns` (from `open_for_turns`) without a wait, which a caller makes with a
  /// `PolledWait` between tries: `Busy` where another process has it now. Where the folder cannot
  /// be opened for reading or locked at all, the turn is had without the lock, as before this lock
  /// existed. Let go when dropped, the descriptor staying open.
  static std::expected<FolderTurn, TurnRefused> try_take(int turns);
  /// The same, shared with other processes taking it shared.
  static std::expected<FolderTurn, TurnRefused> try_take_shared(int turns);

  FolderTurn(FolderTurn&& other) noexcept
      : fd_(std::move(other.fd_)), borrowed_(std::exchange(other.borrowed_, -1)) {}
  FolderTurn& operator=(FolderTurn&&) = delete;
  ~FolderTurn();

  /// Syncs the folder, so that a rename in it lasts.
  void sync() const;

 private:
  explicit FolderTurn(core::UniqueFd fd) : fd_(std::move(fd)) {}
  static std::expected<FolderTurn, TurnRefused> try_take_as(int turns, int operation);
  // Closing the descriptor releases the lock.
  core::UniqueFd fd_;
  // A descriptor of the caller's, whose lock is let go instead.
  int borrowed_ = -1;
};

}  // namespace tovik::atlas::storage
