// Shared helpers for the index storage tests: a temporary directory, raw SQL access to check what
// landed in a database file, and a log capture to look at the events a step wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/storage/sqlite.h"
#include "core/logging.h"

namespace tovik::atlas::storage::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovik-storage-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A plain connection for building fixtures and inspecting results.
inline Connection raw_connection(const std::filesystem::path& path) {
  auto connection = Connection::open(path, 1000);
  EXPECT_TRUE(connection.has_value()) << connection.error().message;
  return std::move(*connection);
}

inline void exec_sql(Connection& connection, const std::string& sql) {
  auto ok = connection.exec(sql.c_str());
  ASSERT_TRUE(ok.has_value()) << sql << ": " << ok.error().message;
}

/// The rows of a query, each row its columns as text joined by "|" (NULL shown as "NULL").
inline std::vector<std::string> query_rows(Connection& connection, std::string_view sql) {
  std::vector<std::string> rows;
  auto stmt = connection.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().message;
  if (!stmt) return rows;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << sql;
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i > 0) line += "|";
      line += stmt->column_type(i) == ColumnType::Null ? std::string("NULL") : std::string(stmt->column_text(i));
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

/// The single value of a one-row, one-column query as text ("" when there is no row).
inline std::string query_value(Connection& connection, std::string_view sql) {
  auto rows = query_rows(connection, sql);
  return rows.empty() ? std::string() : rows.front();
}

/// The columns of `artifacts` at the current schema version, in the order a new file has them.
inline const std::vector<std::string> kArtifactColumnsNow = {
    "id", "symbol_name", "qualified_name", "kind", "file_path", "module_path", "signature", "docstring",
    "feature", "tags", "text_blob", "hash", "http_method", "route_path", "router_prefix", "direct_dependencies",
    "dependency_chain", "security_dependencies", "request_models", "response_models", "pydantic_fields_summary",
    "pydantic_validators_summary", "line_start", "line_end", "created_at", "updated_at"};

inline std::vector<std::string> column_names(Connection& connection, std::string_view table) {
  return query_rows(connection, "SELECT name FROM pragma_table_info('" + std::string(table) + "')");
}

/// Collects every log line written while it lives (all levels).
class LogCapture {
 public:
  LogCapture() {
    core::log::testing::capture("trace", [this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { core::log::testing::reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Lines that contain every one of `parts`.
  size_t count(std::initializer_list<std::string_view> parts) const {
    size_t n = 0;
    for (const std::string& line : lines_) {
      bool all = true;
      for (std::string_view part : parts) all = all && line.find(part) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace tovik::atlas::storage::testing
