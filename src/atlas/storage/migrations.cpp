// The migration steps 2 to 9 and their bookkeeping. A step is a list of operations; each either
// adds a column (skipped when present) or runs SQL. The step's operations and the version it
// records commit together or not at all.
#include "atlas/storage/migrations.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atlas/storage/schema.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas::storage {
namespace {

using core::AtlasError;
using core::log::Level;

// Target under which every event of the migrations is logged.
constexpr std::string_view kTarget = "tovik_atlas::storage::migrations";

// An operation with `column` set is an added column, and `run_step` checks for that column first;
// one with `column` left null is SQL run as it stands.
struct Operation {
  /// Set for an added column: the table and column checked before the ALTER.
  const char* table = nullptr;
  const char* column = nullptr;
  /// The SQL to run: an ALTER, an insert or a batch of table definitions.
  const char* sql = nullptr;
  /// Put before SQLite's message when the SQL fails.
  const char* failure = nullptr;
};

// `version` is both the number `record_version` stores once the operations ran and the upper end
// of the error a failing operation reports, with `version - 1` as its lower end.
struct Step {
  uint32_t version;
  std::vector<Operation> operations;
  const char* done_message;
};

// The two makers differ only in whether table and column are set, which is all `run_step` uses to
// tell them apart.
Operation add_column(const char* table, const char* column, const char* sql, const char* failure) {
  return Operation{table, column, sql, failure};
}
Operation run_sql(const char* sql, const char* failure) { return Operation{nullptr, nullptr, sql, failure}; }

// The steps stand in rising version order, and `run_migrations` runs them in list order, so a new
// step goes at the end with the next number. Every step can run again on a file that already holds
// its changes: an added column already present is skipped, and the metadata inserts use INSERT OR
// IGNORE. The list is built once, on its first call.
const std::vector<Step>& steps() {
  static const std::vector<Step> kSteps = {
      {2,
       {add_column("scan_runs", "git_commit", "ALTER TABLE scan_runs ADD COLUMN git_commit TEXT",
                   "Failed to add git_commit column: "),
        add_column("scan_runs", "git_branch", "ALTER TABLE scan_runs ADD COLUMN git_branch TEXT",
                   "Failed to add git_branch column: "),
        run_sql("INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_git_commit', '')",
                "Failed to add metadata: ")},
       "Migration v2 complete: Added git commit tracking"},
      {3,
       {run_sql(kCreateImportsTable, "Failed to create imports table: "),
        run_sql("INSERT OR IGNORE INTO metadata (key, value) VALUES ('imports_count', '0')",
                "Failed to add metadata: ")},
       "Migration v3 complete: Added imports table (ADR Option A)"},
      {4,
       {add_column("artifacts", "text_blob", "ALTER TABLE artifacts ADD COLUMN text_blob TEXT",
                   "Failed to add text_blob column: ")},
       "Migration v4 complete: Added text_blob for semantic search"},
      {5,
       {run_sql("INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_known_latest_mtime', '0')",
                "Failed to add last_known_latest_mtime: ")},
       "Migration v5 complete: Added staleness metadata for zero-config auto-scan"},
      {6,
       {run_sql(kCreateCallsTable, "Failed to create calls table: "),
        run_sql(kCreatePatternsTable, "Failed to create patterns table: "),
        run_sql(kCreateDomainsTable, "Failed to create domains table: "),
        run_sql(kCreateEmbeddingsTable, "Failed to create embeddings table: ")},
       "Migration v6 complete: Added analysis tables (calls, patterns, domains, embeddings)"},
      {7,
       {add_column("artifacts", "http_method", "ALTER TABLE artifacts ADD COLUMN http_method TEXT",
                   "Failed to add http_method column: "),
        add_column("artifacts", "route_path", "ALTER TABLE artifacts ADD COLUMN route_path TEXT",
                   "Failed to add route_path column: "),
        add_column("artifacts", "router_prefix", "ALTER TABLE artifacts ADD COLUMN router_prefix TEXT",
                   "Failed to add router_prefix column: ")},
       "Migration v7 complete: Added HTTP metadata columns to artifacts"},
      {8,
       {add_column("artifacts", "direct_dependencies",
                   "ALTER TABLE artifacts ADD COLUMN direct_dependencies TEXT NOT NULL DEFAULT '[]'",
                   "Failed to add direct_dependencies column: "),
        add_column("artifacts", "dependency_chain",
                   "ALTER TABLE artifacts ADD COLUMN dependency_chain TEXT NOT NULL DEFAULT '[]'",
                   "Failed to add dependency_chain column: "),
        add_column("artifacts", "security_dependencies",
                   "ALTER TABLE artifacts ADD COLUMN security_dependencies TEXT NOT NULL DEFAULT '[]'",
                   "Failed to add security_dependencies column: ")},
       "Migration v8 complete: Added dependency columns to artifacts"},
      {9,
       {add_column("artifacts", "request_models",
                   "ALTER TABLE artifacts ADD COLUMN request_models TEXT NOT NULL DEFAULT '[]'",
                   "Failed to add request_models column: "),
        add_column("artifacts", "response_models",
                   "ALTER TABLE artifacts ADD COLUMN response_models TEXT NOT NULL DEFAULT '[]'",
                   "Failed to add response_models column: "),
        add_column("artifacts", "pydantic_fields_summary",
                   "ALTER TABLE artifacts ADD COLUMN pydantic_fields_summary TEXT",
                   "Failed to add pydantic_fields_summary column: "),
        add_column("artifacts", "pydantic_validators_summary",
                   "ALTER TABLE artifacts ADD COLUMN pydantic_validators_summary TEXT",
                   "Failed to add pydantic_validators_summary column: ")},
       "Migration v9 complete: Added request/response schema columns to artifacts"},
  };
  return kSteps;
}

// A boolean query that answers false when it cannot be run.
bool query_flag(Connection& connection, std::string_view sql) {
  // A failed prepare, a failed step, no row or a non-integer answer all give false, so
  // `get_version` takes a file whose catalogue cannot be read as one with no `schema_version`
  // table.
  auto stmt = connection.prepare(sql);
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) != ColumnType::Integer) return false;
  return stmt->column_int64(0) != 0;
}

uint32_t table_version(Connection& connection) {
  // COALESCE turns the NULL that MAX gives on an empty table into 0.
  auto stmt = connection.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) != ColumnType::Integer) return 0;
  const int64_t value = stmt->column_int64(0);
  // Any value outside 0 to UINT32_MAX reads as 0, as does any failure above: a stored 5000000000
  // gives 0, not a truncated number.
  if (value < 0 || value > static_cast<int64_t>(UINT32_MAX)) return 0;
  return static_cast<uint32_t>(value);
}

// An optional "+" and decimal digits only, fitting in 32 bits.
std::optional<uint32_t> parse_version(std::string_view text) {
  // The loop rejects every non-digit (a "-", a space, "12a") after an optional leading "+", and
  // `from_chars` rejects overflow: "+7" and "007" give 7, while "", "+" and "4294967296" give
  // nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Each added column is looked up first and skipped where it already exists. A failing operation
// ends the step with a SchemaMigration error whose text is the operation's prefix followed by
// SQLite's message: step 4 failing gives 3 to 4, "Failed to add text_blob column: …". The done
// message is logged once every operation has run or been skipped.
std::expected<void, AtlasError> run_step(Connection& connection, const Step& step) {
  for (const Operation& op : step.operations) {
    if (op.column != nullptr) {
      auto exists = column_exists(connection, op.table, op.column);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (*exists) continue;
    }
    if (auto ok = connection.exec(op.sql); !ok) {
      return std::unexpected(core::atlas_errors::SchemaMigration{step.version - 1, step.version,
                                                                 std::string(op.failure) + ok.error().message});
    }
  }
  TOVIK_EVENT(Level::Info, kTarget, step.done_message);
  return {};
}

std::expected<void, AtlasError> record_version(Connection& connection, uint32_t version) {
  // Every row is deleted first, so the table holds exactly one row afterwards, the version just
  // applied.
  if (auto ok = connection.exec("DELETE FROM schema_version"); !ok) {
    return std::unexpected(ok.error().to_atlas("set_version"));
  }
  {
    auto stmt = connection.prepare("INSERT INTO schema_version (version) VALUES (?1)");
    if (!stmt) return std::unexpected(stmt.error().to_atlas("set_version"));
    auto ok = stmt->bind_int64(1, version);
    if (ok) ok = stmt->run();
    if (!ok) return std::unexpected(ok.error().to_atlas("set_version"));
  }
  // The metadata copy is stored as decimal text, the form `parse_version` reads back; if it and
  // the table disagree, `get_version` takes the smaller.
  auto stmt = connection.prepare(
      "INSERT OR REPLACE INTO metadata (key, value, updated_at) VALUES ('schema_version', ?1, datetime('now'))");
  if (!stmt) return std::unexpected(stmt.error().to_atlas("set_metadata"));
  auto ok = stmt->bind_text(1, std::to_string(version));
  if (ok) ok = stmt->run();
  if (!ok) return std::unexpected(ok.error().to_atlas("set_metadata"));
  return {};
}

// One step and its bookkeeping, committed together; any failure rolls both back.
std::expected<void, AtlasError> apply_step(Connection& connection, const Step& step) {
  // The version is recorded only after all of the step's operations ran, and the commit comes
  // last, so a failure anywhere returns before the commit and no version is stored for a step that
  // did not run whole.
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error().to_atlas("transaction"));
  if (auto ok = run_step(connection, step); !ok) return ok;
  if (auto ok = record_version(connection, step.version); !ok) return ok;
  if (auto ok = transaction->commit(); !ok) return std::unexpected(ok.error().to_atlas("commit"));
  return {};
}

}  // namespace

// A file with no `schema_version` table, such as one not yet given the schema, reads as version 0.
// The metadata copy is only a check on the table's value: when it is missing, unparseable, 0 or
// equal, the table's value stands.
std::expected<uint32_t, AtlasError> get_version(Connection& connection) {
  if (!query_flag(connection, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='schema_version'")) {
    return 0;
  }
  const uint32_t from_table = table_version(connection);
  if (!query_flag(connection, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='metadata'")) {
    return from_table;
  }

  auto stmt = connection.prepare("SELECT value FROM metadata WHERE key = 'schema_version'");
  if (!stmt) return std::unexpected(stmt.error().to_atlas("get_version_metadata"));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().to_atlas("get_version_metadata"));
  if (!*row) return from_table;
  // A value that is not text, or not valid UTF-8, is an error, unlike an unparseable one, which
  // falls back to the table.
  if (stmt->column_type(0) != ColumnType::Text || !core::is_valid_utf8(stmt->column_text(0))) {
    return std::unexpected(AtlasError::database("get_version_metadata", "schema_version value is not text"));
  }

  const std::optional<uint32_t> from_metadata = parse_version(stmt->column_text(0));
  if (!from_metadata || *from_metadata == 0 || *from_metadata == from_table) return from_table;
  TOVIK_EVENT(Level::Warn, kTarget, "Schema version mismatch between metadata and schema_version table",
              {"metadata_version", *from_metadata}, {"table_version", from_table});
  // The lower version wins, so steps the two copies disagree on run again: metadata 9 and table 7
  // give 7, and steps 8 and 9 are rerun, their columns skipped where present.
  return std::min(*from_metadata, from_table);
}

std::expected<bool, AtlasError> column_exists(Connection& connection, std::string_view table,
                                              std::string_view column) {
  // Column 1 of each `table_info` row is the column's name, compared exactly; a table that does
  // not exist yields no rows and so false.
  auto stmt = connection.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return std::unexpected(stmt.error().to_atlas("pragma_table_info"));
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().to_atlas("pragma_table_info_next"));
    if (!*row) return false;
    if (stmt->column_type(1) != ColumnType::Text) {
      return std::unexpected(AtlasError::database("pragma_table_info_get", "column name is not text"));
    }
    if (stmt->column_text(1) == column) return true;
  }
}

// Each step above the stored version commits on its own, so a failure part-way returns the error
// and leaves the steps before it committed.
std::expected<void, AtlasError> run_migrations(Connection& connection) {
  auto first = get_version(connection);
  if (!first) {
    // Only the metadata reads in `get_version` can fail; a missing or unreadable `schema_version`
    // table gives 0 rather than an error.
    TOVIK_EVENT(Level::Error, kTarget, "Database schema is corrupted. Run `tovik clean && tovik scan` to rebuild.");
    return std::unexpected(AtlasError::database("check_schema", "Schema version table is corrupted or missing"));
  }
  // Version 0 is treated as nothing to migrate, since it is also what a file with no
  // `schema_version` table reports.
  if (*first == 0 || *first == kSchemaVersion) {
    TOVIK_EVENT(Level::Debug, kTarget, "Schema is up to date", {"version", kSchemaVersion});
    return {};
  }
  // A file from a newer schema is opened as it is, with a warning, and no step is run on it.
  if (*first > kSchemaVersion) {
    TOVIK_EVENT(Level::Warn, kTarget,
                "Database was created by a newer version of Tovik. Some features may not work correctly. "
                "Consider upgrading.",
                {"db_version", *first}, {"lib_version", kSchemaVersion});
    return {};
  }

  TOVIK_EVENT(Level::Info, kTarget, "Running schema migrations", {"from", *first}, {"to", kSchemaVersion});
  // The version is read again before the loop, and every listed step above it runs in list order:
  // at version 6, steps 7, 8 and 9 run one after another.
  auto current = get_version(connection);
  if (!current) return std::unexpected(std::move(current.error()));
  for (const Step& step : steps()) {
    if (step.version <= *current) continue;
    TOVIK_EVENT(Level::Debug, kTarget, "Running migration", {"version", step.version});
    if (auto ok = apply_step(connection, step); !ok) return ok;
  }
  TOVIK_EVENT(Level::Info, kTarget, "Migrations complete", {"version", kSchemaVersion});
  return {};
}

}  // namespace tovik::atlas::storage
