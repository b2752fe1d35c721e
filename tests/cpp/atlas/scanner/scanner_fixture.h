// Helpers for the file-discovery tests: a throw-away directory tree, temporary environment
// variables (the walker reads HOME and XDG_CONFIG_HOME for git's global excludes) and a log sink
// that keeps the lines it receives.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging.h"

namespace tovik::atlas::scanner::testing {

class FixtureTree {
 public:
  FixtureTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-scanner-XXXXXX").string();
    base_ = std::filesystem::canonical(::mkdtemp(tmpl.data()));
    ::chmod(base_.c_str(), 0755);  // other users (a dropped-privilege child) may need to look in
  }
  ~FixtureTree() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(base_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(base_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::filesystem::path& base() const { return base_; }
  std::filesystem::path path(std::string_view relative) const { return base_ / std::string(relative); }

  /// Writes `text` to `relative`, creating folders on the way.
  std::filesystem::path write(std::string_view relative, std::string_view text = "") const {
    const std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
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

 private:
  std::filesystem::path base_;
};

/// Sets (or, given nothing, removes) environment variables and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

/// Keeps every formatted log line while alive.
class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace") {
    core::log::testing::capture(directives, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { core::log::testing::reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  /// The lines holding every one of `parts`.
  std::vector<std::string> with(std::initializer_list<std::string_view> parts) const {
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

}  // namespace tovik::atlas::scanner::testing
