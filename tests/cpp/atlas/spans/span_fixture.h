// A throw-away directory for the span tests: files are written relative to it with exact bytes,
// and everything is removed (permissions restored first) when the fixture goes away.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.h"

namespace tovik::atlas::spans::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-spans-XXXXXX").string();
    root_ = std::filesystem::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempTree() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path write(std::string_view relative, std::string_view bytes) const {
    std::filesystem::path path = root_ / std::string(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::filesystem::path root_;
};

/// Collects every log line (plain text, all levels) written while it lives.
class LogLines {
 public:
  LogLines() {
    core::log::testing::capture("trace", [this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogLines() { core::log::testing::reset(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  /// The lines that contain every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      bool all = true;
      for (std::string_view part : parts) all = all && line.find(part) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace tovik::atlas::spans::testing
