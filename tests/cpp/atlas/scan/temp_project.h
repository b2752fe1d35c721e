// A throw-away project directory for the scan tests: files are written relative to its root and
// everything is removed when the fixture goes away.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tovik::atlas::testing {

class TempProject {
 public:
  explicit TempProject(std::string_view name = "project") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-scan-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    root_ = std::filesystem::canonical(base_) / std::string(name);
    std::filesystem::create_directories(root_);
  }
  ~TempProject() {
    std::error_code ec;
    // Restore permissions a test may have taken away so that removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(base_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(base_, ec);
  }
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  const std::filesystem::path& root() const { return root_; }

  /// Writes `text` to `relative` below the root, creating folders on the way.
  std::filesystem::path write(std::string_view relative, std::string_view text) const {
    std::filesystem::path path = root_ / std::string(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  /// Sets the modification time of `relative` to `seconds` after the epoch.
  void set_mtime(std::string_view relative, time_t seconds) const {
    std::filesystem::path path = root_ / std::string(relative);
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace tovik::atlas::testing
