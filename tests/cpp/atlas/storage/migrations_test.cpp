// Upgrading index files written by older releases. Each fixture builds, by hand, the tables a file
// of that version had, with one artifact and one scan run in it, then opens it the normal way.
#include <gtest/gtest.h>

#include <algorithm>

#include "atlas/storage/migrations.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/schema.h"
#include "storage_fixture.h"

namespace tovik::atlas::storage {
namespace {

using testing::column_names;
using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

// Describes the file make_old_index writes. `version` picks the tables and columns of that
// release. The other fields vary the metadata row and the extra columns on their own, so a test
// can build a file whose two version records disagree.
struct OldIndex {
  uint32_t version = 1;
  /// Value of the `schema_version` metadata row; none leaves the row out.
  std::optional<std::string> metadata_version;
  /// Whether the file has a `metadata` table at all (files before version 3 had none).
  bool has_metadata = true;
  /// Artifact columns of a later version that the file already has (a step applied before).
  std::vector<std::string> extra_artifact_columns;
};

// Writes the tables of an index at `old.version`; columns and tables of later versions are left out.
void make_old_index(const std::filesystem::path& db, const OldIndex& old) {
  // The file is built through a raw connection rather than Repository, so no schema or migration
  // code runs until the test calls Repository::open.
  auto c = testing::raw_connection(db);
  const uint32_t v = old.version;
  std::string artifacts =
      "CREATE TABLE artifacts (id INTEGER PRIMARY KEY AUTOINCREMENT, symbol_name TEXT NOT NULL, "
      "qualified_name TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, file_path TEXT NOT NULL, module_path TEXT NOT NULL, "
      "signature TEXT, docstring TEXT, feature TEXT, tags TEXT NOT NULL DEFAULT '[]', hash TEXT, "
      "line_start INTEGER NOT NULL, line_end INTEGER NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP";
  // Columns are appended in release order. A version-8 file has text_blob, the three route columns
  // and the three dependency columns; a version-3 file has none of them.
  if (v >= 4) artifacts += ", text_blob TEXT";
  if (v >= 7) artifacts += ", http_method TEXT, route_path TEXT, router_prefix TEXT";
  if (v >= 8) {
    artifacts += ", direct_dependencies TEXT NOT NULL DEFAULT '[]', dependency_chain TEXT NOT NULL DEFAULT '[]', "
                 "security_dependencies TEXT NOT NULL DEFAULT '[]'";
  }
  // Each extra column is added as plain TEXT after the version's own columns, imitating a later
  // step that ran without recording its version.
  for (const std::string& extra : old.extra_artifact_columns) artifacts += ", " + extra + " TEXT";
  exec_sql(c, artifacts + ")");
  // schema_version gets exactly one row, the table version, which the upgrade compares with the
  // metadata row.
  exec_sql(c, "CREATE TABLE schema_version (version INTEGER PRIMARY KEY)");
  exec_sql(c, "INSERT INTO schema_version VALUES (" + std::to_string(v) + ")");
  exec_sql(c, std::string("CREATE TABLE scan_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at DATETIME, "
                          "completed_at DATETIME, status TEXT NOT NULL DEFAULT 'running', artifacts_found INTEGER, "
                          "files_scanned INTEGER, files_failed INTEGER, duration_ms INTEGER") +
                  (v >= 2 ? ", git_commit TEXT, git_branch TEXT)" : ")"));
  // With has_metadata false the whole table is missing, so metadata_version is ignored even when
  // set.
  if (old.has_metadata) {
    exec_sql(c, "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at DATETIME)");
    if (old.metadata_version) {
      // The value goes into the SQL text as given, so cases such as '+7' or an empty string reach
      // the file exactly as written.
      exec_sql(c, "INSERT INTO metadata (key, value) VALUES ('schema_version', '" + *old.metadata_version + "')");
    }
  }
  if (v >= 3) {
    exec_sql(c, "CREATE TABLE imports (source_file TEXT NOT NULL, target_file TEXT NOT NULL, import_name TEXT NOT "
                "NULL, import_type TEXT NOT NULL, line_number INTEGER NOT NULL, alias TEXT, is_wildcard INTEGER "
                "DEFAULT 0, created_at DATETIME, PRIMARY KEY (source_file, target_file, import_name, line_number))");
  }
  // The single artifact has a non-default tag list, so the tests can check that tags still load as
  // parsed JSON after the upgrade.
  exec_sql(c, "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, tags, line_start, "
              "line_end) VALUES ('old', 'pkg.old', 'function', 'pkg.py', 'pkg', '[\"legacy\"]', 3, 9)");
  // A completed scan run, which last_scan_time reads back after the upgrade.
  exec_sql(c, "INSERT INTO scan_runs (completed_at, status) VALUES ('2020-01-02 03:04:05', 'completed')");
}

OldIndex at(uint32_t version) {
  // The metadata row always matches the table version, and the table exists only from version 3.
  // For example, at(2) gives {2, "2", false, {}}, whose metadata value is never written.
  return OldIndex{version, std::to_string(version), version >= 3, {}};
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  // Sorting makes the column comparison ignore the order in which ALTER TABLE appended the
  // columns.
  std::sort(v.begin(), v.end());
  return v;
}

// The state every successful upgrade must reach.
void expect_current(const std::filesystem::path& db) {
  auto c = testing::raw_connection(db);
  // A single row "9" means the old version row was replaced rather than added to.
  EXPECT_EQ(query_rows(c, "SELECT version FROM schema_version"), std::vector<std::string>{"9"});
  EXPECT_EQ(query_value(c, "SELECT value FROM metadata WHERE key = 'schema_version'"), "9");
  EXPECT_EQ(sorted(column_names(c, "artifacts")), sorted(testing::kArtifactColumnsNow));
  auto scan_columns = column_names(c, "scan_runs");
  // Each git column must appear exactly once, whether the file had it from version 2 or a step
  // added it.
  EXPECT_EQ(std::count(scan_columns.begin(), scan_columns.end(), "git_commit"), 1);
  EXPECT_EQ(std::count(scan_columns.begin(), scan_columns.end(), "git_branch"), 1);
  EXPECT_EQ(query_rows(c, "SELECT key FROM metadata WHERE key IN ('last_git_commit', 'imports_count', "
                          "'last_known_latest_mtime') ORDER BY key"),
            (std::vector<std::string>{"imports_count", "last_git_commit", "last_known_latest_mtime"}));
  // Each later table must exist exactly once by name in sqlite_master.
  for (const char* table : {"imports", "calls", "patterns", "domains", "embeddings"}) {
    EXPECT_EQ(query_value(c, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'"), "1")
        << table;
  }
}

TEST(MigrationsTest, EveryOlderVersionReachesTheCurrentOneKeepingItsRows) {
  // Every version from 1 up to kSchemaVersion - 1 is built and upgraded in its own temporary
  // directory.
  for (uint32_t version = 1; version < kSchemaVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    testing::TempDir dir;
    const auto db = dir.root() / "atlas.sqlite";
    make_old_index(db, at(version));

    // The capture starts before open so that it sees the migration log lines.
    testing::LogCapture log;
    auto repo = Repository::open(db);
    ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
    expect_current(db);
    EXPECT_EQ(log.count({"Running schema migrations", "from=" + std::to_string(version), "to=9"}), 1u);
    // There is one "Running migration" line per step, so a version-5 file logs four: steps 6, 7, 8
    // and 9.
    EXPECT_EQ(log.count({"Running migration", "version="}), kSchemaVersion - version);
    EXPECT_EQ(log.count({"Migrations complete"}), 1u);

    auto artifacts = repo->load_artifacts();
    ASSERT_TRUE(artifacts.has_value()) << artifacts.error().to_string();
    ASSERT_EQ(artifacts->size(), 1u);
    EXPECT_EQ((*artifacts)[0].qualified_name, "pkg.old");
    EXPECT_EQ((*artifacts)[0].tags, std::vector<std::string>{"legacy"});
    // No old file has request_models, so it must load as empty rather than fail.
    EXPECT_TRUE((*artifacts)[0].request_models.empty());
    auto last = repo->last_scan_time();
    ASSERT_TRUE(last.has_value());
    // This is the completed_at written by make_old_index, read back as seconds since the epoch.
    EXPECT_EQ(*last, 1577934245);
  }
}

TEST(MigrationsTest, FileWithoutMetadataTableMigratesFromItsTableVersion) {
  testing::TempDir dir;
  const auto db = dir.root() / "atlas.sqlite";
  // A version-2 file with no metadata table, so the table version alone can say where to start.
  make_old_index(db, OldIndex{2, std::nullopt, false, {}});
  testing::LogCapture log;
  ASSERT_TRUE(Repository::open(db).has_value());
  expect_current(db);
  // The schema batch wrote '9' into the new metadata table; the table's 2 wins, on both reads.
  EXPECT_EQ(log.count({"Schema version mismatch", "metadata_version=9", "table_version=2"}), 2u);
  // The migration starts from the table's 2, not from the 9 the schema batch wrote.
  EXPECT_EQ(log.count({"Running schema migrations", "from=2"}), 1u);
}

TEST(MigrationsTest, MetadataVersionCountsOnlyWhenUsable) {
  struct Case {
    std::string metadata;
    bool warns;
  };
  // With table version 5 every case must run step 7, which adds http_method.
  const Case cases[] = {{"7", true}, {"+7", true}, {"0", false}, {"x", false}, {"", false}, {"5", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("metadata '" + c.metadata + "'");
    testing::TempDir dir;
    const auto db = dir.root() / "atlas.sqlite";
    make_old_index(db, OldIndex{5, c.metadata, true, {}});
    testing::LogCapture log;
    ASSERT_TRUE(Repository::open(db).has_value());
    expect_current(db);
    EXPECT_EQ(log.count({"Running schema migrations", "from=5"}), 1u);
    // Only whether a warning appeared is compared, not how many.
    EXPECT_EQ(log.count({"Schema version mismatch"}) > 0, c.warns);
  }
}

TEST(MigrationsTest, NewerFileIsUsedUnchanged) {
  testing::TempDir dir;
  const auto db = dir.root() / "atlas.sqlite";
  // Version 12 is newer than the library's 9, so open must succeed without rewriting either
  // version record.
  make_old_index(db, at(12));
  testing::LogCapture log;
  ASSERT_TRUE(Repository::open(db).has_value());
  auto c = testing::raw_connection(db);
  EXPECT_EQ(query_rows(c, "SELECT version FROM schema_version"), std::vector<std::string>{"12"});
  EXPECT_EQ(query_value(c, "SELECT value FROM metadata WHERE key = 'schema_version'"), "12");
  EXPECT_EQ(log.count({"WARN", "newer version of Tovik", "db_version=12", "lib_version=9"}), 1u);
}

// A step that was applied in part (columns present, version not recorded) must not block the
// file forever: columns that exist are skipped and the step completes.
TEST(MigrationsTest, PartlyAppliedStepsComplete) {
  struct Case {
    uint32_t version;
    std::vector<std::string> present;
  };
  // Each case holds some of the columns the next step adds. For example, version 6 with
  // http_method and route_path present leaves step 7 to add only router_prefix.
  const Case cases[] = {
      {1, {}},  // scan_runs.git_commit is added below
      {3, {"text_blob"}},
      {6, {"http_method", "route_path"}},
      {7, {"dependency_chain"}},
      {8, {"request_models", "pydantic_validators_summary"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    testing::TempDir dir;
    const auto db = dir.root() / "atlas.sqlite";
    // The metadata agrees with the table, so the partial columns are the only irregularity.
    make_old_index(db, OldIndex{c.version, std::to_string(c.version), true, c.present});
    // The partly applied column is in scan_runs, which extra_artifact_columns cannot express, so
    // it is added by hand.
    if (c.version == 1) {
      auto raw = testing::raw_connection(db);
      exec_sql(raw, "ALTER TABLE scan_runs ADD COLUMN git_commit TEXT");
    }
    auto repo = Repository::open(db);
    ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
    expect_current(db);
  }
}

TEST(MigrationsTest, FailedBookkeepingRollsBackTheWholeStep) {
  testing::TempDir dir;
  const auto db = dir.root() / "atlas.sqlite";
  make_old_index(db, at(3));
  {
    auto c = testing::raw_connection(db);
    // The trigger fires only when version 4 is recorded, so step 4's column is added and then its
    // bookkeeping fails.
    exec_sql(c, "CREATE TRIGGER refuse_v4 BEFORE INSERT ON schema_version WHEN NEW.version = 4 "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto failed = Repository::open(db);
  ASSERT_FALSE(failed.has_value());
  const auto* err = failed.error().get<core::atlas_errors::Database>();
  ASSERT_NE(err, nullptr) << failed.error().to_string();
  // The failure is reported from recording the version, not from the column step.
  EXPECT_EQ(err->operation, "set_version");
  {
    auto c = testing::raw_connection(db);
    // The step's column went with its bookkeeping; the recorded version is still the old one.
    auto columns = column_names(c, "artifacts");
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "text_blob"), 0);
    EXPECT_EQ(query_rows(c, "SELECT version FROM schema_version"), std::vector<std::string>{"3"});
    // Once the trigger is dropped, the same file upgrades fully from 3, so a failed step leaves
    // nothing that blocks later opens.
    exec_sql(c, "DROP TRIGGER refuse_v4");
  }
  ASSERT_TRUE(Repository::open(db).has_value());
  expect_current(db);
}

TEST(MigrationsTest, FailingStatementReportsTheStepAndKeepsEarlierSteps) {
  testing::TempDir dir;
  const auto db = dir.root() / "atlas.sqlite";
  // SQLite compares column names without regard to case, the existence check byte for byte: the
  // ALTER of step 4 then meets a duplicate column.
  make_old_index(db, OldIndex{2, "2", true, {"TEXT_BLOB"}});
  auto failed = Repository::open(db);
  ASSERT_FALSE(failed.has_value());
  const auto* err = failed.error().get<core::atlas_errors::SchemaMigration>();
  ASSERT_NE(err, nullptr) << failed.error().to_string();
  // The error names the failing step (3 to 4), not the version the file started from.
  EXPECT_EQ(err->from, 3u);
  EXPECT_EQ(err->to, 4u);
  // rfind with position 0 is a prefix test; SQLite's own detail may follow the prefix.
  EXPECT_EQ(err->message.rfind("Failed to add text_blob column: duplicate column name", 0), 0u) << err->message;
  auto c = testing::raw_connection(db);
  // Both records say 3, so step 3's work stayed committed after step 4 failed.
  EXPECT_EQ(query_rows(c, "SELECT version FROM schema_version"), std::vector<std::string>{"3"});
  EXPECT_EQ(query_value(c, "SELECT value FROM metadata WHERE key = 'schema_version'"), "3");
}

TEST(MigrationsTest, UnreadableVersionIsReportedAsCorruptSchema) {
  // A metadata value that cannot be read as text: a blob, or bytes that are not UTF-8.
  for (std::string_view value : {"X'05'", "CAST(X'35FF' AS TEXT)"}) {
    SCOPED_TRACE(std::string(value));
    testing::TempDir dir;
    const auto db = dir.root() / "atlas.sqlite";
    // The metadata row is left out here so the loop can insert the value as a raw SQL expression
    // rather than a quoted string.
    make_old_index(db, OldIndex{5, std::nullopt, true, {}});
    {
      auto c = testing::raw_connection(db);
      exec_sql(c, "INSERT INTO metadata (key, value) VALUES ('schema_version', " + std::string(value) + ")");
      // Called directly, get_version gives a Database error. Repository::open reports the same
      // file as a check_schema error instead.
      auto read = get_version(c);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().get<core::atlas_errors::Database>()->operation, "get_version_metadata");
    }
    testing::LogCapture log;
    auto failed = Repository::open(db);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              "Database error in check_schema: Schema version table is corrupted or missing");
    // The rebuild advice is logged once at ERROR alongside the returned error.
    EXPECT_EQ(log.count({"ERROR", "Database schema is corrupted. Run `tovik clean && tovik scan` to rebuild."}), 1u);
  }
}

TEST(MigrationsTest, ColumnExistsComparesExactNames) {
  // An in-memory database is enough, since only the table's column list is read.
  auto c = testing::raw_connection(":memory:");
  exec_sql(c, "CREATE TABLE artifacts (symbol_name TEXT, Feature TEXT)");
  EXPECT_EQ(column_exists(c, "artifacts", "symbol_name"), true);
  EXPECT_EQ(column_exists(c, "artifacts", "Feature"), true);
  // "feature" differs from "Feature" only in case, yet it is not found. SQLite itself would treat
  // the two names as the same column, which is the gap the duplicate-column test relies on.
  EXPECT_EQ(column_exists(c, "artifacts", "feature"), false);
  EXPECT_EQ(column_exists(c, "artifacts", "symbol"), false);
}

}  // namespace
}  // namespace tovik::atlas::storage
