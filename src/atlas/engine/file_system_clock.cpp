// Reading the file system's time from a file of the caller's own, made in the index folder.
#include "atlas/engine/file_system_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/ended_process_files.h"
#include "core/file_read.h"

namespace tovik::atlas {

namespace {

// Names left by a process that ended before removing its file are passed over, a few at most.
constexpr int kNameAttempts = 8;
// Between touches while waiting for the file system's time to move on, in microseconds.
constexpr useconds_t kTouchPause = 100;

// The time the file system gives the open file `fd` when touched now; none when it cannot be told.
std::optional<FileTime> touch(int fd) {
  struct stat st{};
  if (::futimens(fd, nullptr) != 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return file_time(st.st_mtim);
}

// The time the file system gives `fd`, touched again until it dates it later than `first` or
// `deadline` has passed; at least once more after the deadline, so that a caller held up meanwhile
// still sees the time move on. A first time on a whole second is taken for one of a file system
// that dates files in whole seconds or coarser, whose time would not move on in a few ticks.
FileTime moved_on(int fd, FileTime first, std::chrono::steady_clock::time_point deadline) {
  if (first.nanoseconds == 0) return first;
  bool last = false;
  while (!last) {
    last = std::chrono::steady_clock::now() >= deadline;
    ::usleep(kTouchPause);
    const std::optional<FileTime> later = touch(fd);
    if (!later) break;
    if (*later != first) return *later;
  }
  return first;
}

// The time of the file open as `fd`, made by this call (see `file_system_time`).
std::optional<FileTime> time_of_own_file(int fd, std::chrono::nanoseconds move_on_within,
                                         std::chrono::steady_clock::time_point started) {
  // Touched as well as created: a network file system may make a file exclusively by keeping a
  // token in its times, which a later change replaces with the server's time.
  std::optional<FileTime> time = touch(fd);
  if (time && move_on_within.count() > 0) time = moved_on(fd, *time, started + move_on_within);
  return time;
}

}  // namespace

std::optional<FileTime> file_system_time(int folder, std::chrono::nanoseconds move_on_within) {
  const auto started = std::chrono::steady_clock::now();
  if (core::UniqueFd unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)); unnamed.get() >= 0) {
    return time_of_own_file(unnamed.get(), move_on_within, started);
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name =
        fmt::format("{}{}-{:x}-{}", kStampNamePrefix, ::getpid(), started.time_since_epoch().count(), attempt);
    core::UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    const std::optional<FileTime> time = time_of_own_file(file.get(), move_on_within, started);
    ::unlinkat(folder, name.c_str(), 0);
    return time;
  }
  return std::nullopt;
}

void remove_stamps_of_ended_processes(int folder) { core::remove_files_of_ended_processes(folder, kStampNamePrefix); }

}  // namespace tovik::atlas
