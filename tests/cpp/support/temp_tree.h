// A throw-away directory for tests: files, folders and links are made relative to its root with
// exact bytes, and the whole tree is removed when the object goes away, with folder permissions
// a test took away restored first so that removal cannot fail half way.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tovik::test_support {

class TempTree {
 public:
  /// The root is a fresh folder below the system's temporary directory or, given `folder`, a
  /// folder of that name inside it, for tests where the root's own name matters.
  explicit TempTree(std::string_view folder = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-test-XXXXXX").string();
    base_ = std::filesystem::canonical(::mkdtemp(tmpl.data()));
    ::chmod(base_.c_str(), 0755);  // other users (a dropped-privilege child) may need to look in
    root_ = folder.empty() ? base_ : base_ / std::string(folder);
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(base_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(base_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const { return root_ / std::string(relative); }

  /// Writes `bytes` to `relative`, creating folders on the way, and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view bytes = "") const {
    const std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path mkdir(std::string_view relative) const {
    const std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p);
    return p;
  }
  /// Creates the symbolic link `relative` pointing at `target` (taken as written).
  void symlink(std::string_view target, std::string_view relative) const {
    const std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(std::string(target), p);
  }
  /// Sets the modification time of `relative` (the link itself, for a link) to `seconds` after
  /// the epoch.
  void set_mtime(std::string_view relative, time_t seconds) const { stamp(path(relative), seconds); }
  /// Dates every file below the root `seconds_ago` seconds back, as the files of a project nobody
  /// is editing. The staleness check judges a file by the later of its modification and
  /// status-change times, and this utime is itself a status change, dated now: what keeps a scan
  /// that follows from counting these files as written during it is the scan's own start, taken
  /// once the file system's time has moved on past them.
  void backdate(time_t seconds_ago = 100) const {
    const time_t when = std::time(nullptr) - seconds_ago;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) stamp(it->path(), when);
    }
  }

 private:
  static void stamp(const std::filesystem::path& p, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace tovik::test_support
