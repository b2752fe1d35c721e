/*
 * Removes files named after the process that made them once that process has ended. name_maker
 * reads the id out of a name, and any_entry walks a folder's entries with a caller's test.
 * remove_files_of_ended_processes joins the two, probing each id with signal 0 and stopping at
 * nothing, since its test never passes.
 */
#include "core/ended_process_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace tovik::core {

std::optional<pid_t> name_maker(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Only a positive id names one process (0 and negative ones name groups for kill).
  if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
  return pid;
}

bool any_entry(int folder, std::string_view prefix, const EntryTest& test) {
  // Opening "." through the descriptor gives a readable one, which fdopendir needs even when
  // `folder` is O_PATH.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  bool passed = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).starts_with(prefix) && test(fd, entry->d_name)) {
      passed = true;
      break;
    }
  }
  ::closedir(listing);
  return passed;
}

void remove_files_of_ended_processes(int folder, std::string_view prefix) {
  any_entry(folder, prefix, [&](int listed, const char* name) {
    const std::optional<pid_t> maker = name_maker(name, prefix);
    // Signal 0 only probes. ESRCH means no such process, while EPERM (a process of another user)
    // keeps the file.
    if (maker && ::kill(*maker, 0) != 0 && errno == ESRCH) {
      ::unlinkat(listed, name, 0);
    }
    return false;
  });
}

}  // namespace tovik::core
