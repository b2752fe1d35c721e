// Shared helpers for the index storage tests: a temporary directory, raw SQL access to check what
// landed in a database file, and a log capture to look at the events a step wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/storage/repository_access.h"
#include "atlas/storage/sqlite.h"
#include "support/log_lines.h"
#include "support/temp_tree.h"

namespace tovik::atlas::storage::testing {

using TempDir = test_support::TempTree;
using LogCapture = test_support::LogLines;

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

}  // namespace tovik::atlas::storage::testing
