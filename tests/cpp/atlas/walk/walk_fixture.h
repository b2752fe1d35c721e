// Helpers for the file-discovery tests: a throw-away directory tree, temporary environment
// variables (the walker reads HOME and XDG_CONFIG_HOME for git's global excludes) and a log sink
// that keeps the lines it receives.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/log_lines.h"
#include "support/temp_tree.h"

namespace tovik::atlas::walk::testing {

using FixtureTree = test_support::TempTree;
using LogCapture = test_support::LogLines;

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

}  // namespace tovik::atlas::walk::testing
