// An engine over a throw-away project, with the few direct reads of the index the scan tests use
// to see what a scan or a staleness check left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/engine/vurav.h"
#include "atlas/storage/repository_access.h"
#include "support/log_lines.h"
#include "atlas/scan/temp_project.h"

namespace tovik::atlas::testing {

using test_support::LogLines;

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
    auto stmt = storage::testing::connection(engine().repository()).prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt) return -1;
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return stmt->column_int64(0);
  }

  void exec(const std::string& sql) {
    auto done = storage::testing::connection(engine().repository()).exec(sql.c_str());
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
