// Keeps every formatted log line written while it lives, for tests that check which events a
// step wrote. Only one capture is active at a time: the logger has a single test sink.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.h"

namespace tovik::test_support {

class LogLines {
 public:
  /// `directives` selects what is kept, in the logger's filter syntax ("trace" keeps everything).
  explicit LogLines(std::string_view directives = "trace") {
    core::log::testing::capture(directives, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogLines() { core::log::testing::reset(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }

  /// Position of the first line at or after `from` that contains every one of `parts`; -1 if none.
  int find(std::initializer_list<std::string_view> parts, int from = 0) const {
    return find(std::span<const std::string_view>(parts.begin(), parts.size()), from);
  }
  int find(std::span<const std::string_view> parts, int from = 0) const {
    for (int i = from; i < static_cast<int>(lines_.size()); ++i) {
      if (holds_all(lines_[i], parts)) return i;
    }
    return -1;
  }

  /// The lines that contain every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (holds_all(line, parts)) out.push_back(line);
    }
    return out;
  }

  /// How many lines contain every one of `parts`.
  size_t count(std::initializer_list<std::string_view> parts) const {
    return count(std::span<const std::string_view>(parts.begin(), parts.size()));
  }
  size_t count(std::span<const std::string_view> parts) const {
    size_t n = 0;
    for (const std::string& line : lines_) n += holds_all(line, parts) ? 1 : 0;
    return n;
  }

  /// Whether some line contains `text`.
  bool any_contains(std::string_view text) const { return count({text}) > 0; }

  void clear() { lines_.clear(); }

  /// Every line, each followed by a line break: for failure messages.
  std::string all() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 private:
  static bool holds_all(std::string_view line, std::span<const std::string_view> parts) {
    for (std::string_view part : parts) {
      if (line.find(part) == std::string_view::npos) return false;
    }
    return true;
  }

  std::vector<std::string> lines_;
};

}  // namespace tovik::test_support
