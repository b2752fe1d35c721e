// An engine over a throw-away project, with the few direct reads of the index the scan tests use
// to see what a scan or a staleness check left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/vurav.h"
#include "core/logging.h"
#include "temp_project.h"

namespace tovik::atlas::testing {

/// Collects every log line (plain text, all levels) written while it lives.
class LogLines {
 public:
  LogLines() {
    core::log::testing::capture("trace", [this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogLines() { core::log::testing::reset(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  /// Position of the first line at or after `from` that contains every one of `parts`; -1 if none.
  int find(std::initializer_list<std::string_view> parts, int from = 0) const {
    return find(std::span<const std::string_view>(parts.begin(), parts.size()), from);
  }
  int find(std::span<const std::string_view> parts, int from = 0) const {
    for (int i = from; i < static_cast<int>(lines_.size()); ++i) {
      bool all = true;
      for (std::string_view part : parts) all = all && lines_[i].find(part) != std::string::npos;
      if (all) return i;
    }
    return -1;
  }
  int count(std::initializer_list<std::string_view> parts) const {
    return count(std::span<const std::string_view>(parts.begin(), parts.size()));
  }
  int count(std::span<const std::string_view> parts) const {
    int n = 0;
    for (int i = find(parts); i >= 0; i = find(parts, i + 1)) ++n;
    return n;
  }
  void clear() { lines_.clear(); }
  std::string all() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

class ScanFixture : public ::testing::Test {
 protected:
  /// Opens (or reopens, after a configuration change) the engine over `project`.
  Vurav& engine() {
    if (!engine_) {
      auto opened = Vurav::open(project.root());
      EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
      engine_.emplace(std::move(*opened));
    }
    return *engine_;
  }
  void reopen() { engine_.reset(); }

  ScanStats scan_ok() {
    auto stats = engine().scan();
    EXPECT_TRUE(stats.has_value()) << (stats ? "" : stats.error().to_string());
    return stats ? std::move(*stats) : ScanStats{};
  }

  /// One integer from a query on the engine's own connection.
  int64_t query_int(const std::string& sql) {
    auto stmt = engine().repository().connection().prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt) return -1;
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return stmt->column_int64(0);
  }

  void exec(const std::string& sql) {
    auto done = engine().repository().connection().exec(sql.c_str());
    EXPECT_TRUE(done.has_value()) << sql;
  }

  int64_t scan_runs() { return query_int("SELECT COUNT(*) FROM scan_runs"); }

  std::optional<std::string> metadata(std::string_view key) {
    auto value = engine().repository().get_metadata(key);
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }

  std::optional<Artifact> artifact(std::string_view qualified_name) {
    auto all = engine().repository().load_artifacts();
    EXPECT_TRUE(all.has_value());
    if (!all) return std::nullopt;
    for (Artifact& a : *all) {
      if (a.qualified_name == qualified_name) return a;
    }
    return std::nullopt;
  }

  TempProject project;

 private:
  std::optional<Vurav> engine_;
};

}  // namespace tovik::atlas::testing
