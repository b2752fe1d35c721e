// Reading the file system's time from a file of the caller's own, made in the index folder.
#include "atlas/engine/file_system_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "atlas/engine/index_folder.h"
#include "atlas/engine/vurav.h"
#include "core/file_read.h"

namespace tovik::atlas {

namespace {

// Names left by a process that ended before removing its file are passed over, a few at most.
constexpr int kNameAttempts = 8;

}  // namespace

std::optional<FileTime> file_system_time(int folder) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = fmt::format(".scan-stamp-{}-{:x}-{}", ::getpid(), now, attempt);
    core::UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    // Touched as well as created: a network file system may make a file exclusively by keeping a
    // token in its times, which a later change replaces with the server's time.
    struct stat st{};
    const bool dated = ::futimens(file.get(), nullptr) == 0 && ::fstat(file.get(), &st) == 0;
    ::unlinkat(folder, name.c_str(), 0);
    if (!dated) return std::nullopt;
    return file_time(st.st_mtim);
  }
  return std::nullopt;
}

std::optional<FileTime> index_folder_time(const std::filesystem::path& root, const core::ProjectConfig& config) {
  auto location = open_index_folder(root, config.atlas.db_filename, Vurav::database_path(root, config));
  if (!location) return std::nullopt;
  return file_system_time(location->folder.get());
}

}  // namespace tovik::atlas
