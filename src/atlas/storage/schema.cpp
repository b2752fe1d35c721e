// The schema texts. Table definitions are shared between the full batch and the migrations that
// introduce a table, so an upgraded file ends up with exactly the tables of a new one.
#include "atlas/storage/schema.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tovik::atlas::storage {
namespace {

// The version as it appears inside the SQL texts below; tied to kSchemaVersion.
#define TOVIK_SCHEMA_VERSION_SQL "9"
// The version must exist as a string literal so it can be spliced into the SQL texts at compile
// time. This assert fails the build if kSchemaVersion moves, for example to 10, while the texts
// would still write 9.
static_assert(kSchemaVersion == 9, "update TOVIK_SCHEMA_VERSION_SQL with kSchemaVersion");

// The version row is inserted only while schema_version is empty. The batch therefore leaves any
// existing row as it is, and a new file gets exactly one row holding 9.
#define TOVIK_SCHEMA_VERSION_TABLE                                      \
  "CREATE TABLE IF NOT EXISTS schema_version ("                         \
  " version INTEGER PRIMARY KEY"                                        \
  ");"                                                                  \
  "INSERT INTO schema_version (version)"                                \
  " SELECT " TOVIK_SCHEMA_VERSION_SQL " WHERE NOT EXISTS (SELECT 1 FROM schema_version);"

// The UNIQUE on qualified_name makes SQLite build its own sqlite_autoindex for that column, which
// read_content filters out. idx_artifacts_qualified_name is a second, named index on the same
// column. Columns with a '[]' default never hold NULL unless a caller writes NULL explicitly.
#define TOVIK_ARTIFACTS_TABLE                                                          \
  "CREATE TABLE IF NOT EXISTS artifacts ("                                             \
  " id INTEGER PRIMARY KEY AUTOINCREMENT,"                                             \
  " symbol_name TEXT NOT NULL,"                                                        \
  " qualified_name TEXT NOT NULL UNIQUE,"                                              \
  " kind TEXT NOT NULL,"                                                               \
  " file_path TEXT NOT NULL,"                                                          \
  " module_path TEXT NOT NULL,"                                                        \
  " signature TEXT,"                                                                   \
  " docstring TEXT,"                                                                   \
  " feature TEXT,"                                                                     \
  " tags TEXT NOT NULL DEFAULT '[]',"                                                  \
  " text_blob TEXT,"                                                                   \
  " hash TEXT,"                                                                        \
  " http_method TEXT,"                                                                 \
  " route_path TEXT,"                                                                  \
  " router_prefix TEXT,"                                                               \
  " direct_dependencies TEXT NOT NULL DEFAULT '[]',"                                   \
  " dependency_chain TEXT NOT NULL DEFAULT '[]',"                                      \
  " security_dependencies TEXT NOT NULL DEFAULT '[]',"                                 \
  " request_models TEXT NOT NULL DEFAULT '[]',"                                        \
  " response_models TEXT NOT NULL DEFAULT '[]',"                                       \
  " pydantic_fields_summary TEXT,"                                                     \
  " pydantic_validators_summary TEXT,"                                                 \
  " line_start INTEGER NOT NULL,"                                                      \
  " line_end INTEGER NOT NULL,"                                                        \
  " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"                                    \
  " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP"                                     \
  ");"                                                                                 \
  "CREATE INDEX IF NOT EXISTS idx_artifacts_symbol_name ON artifacts(symbol_name);"    \
  "CREATE INDEX IF NOT EXISTS idx_artifacts_qualified_name ON artifacts(qualified_name);" \
  "CREATE INDEX IF NOT EXISTS idx_artifacts_feature ON artifacts(feature);"            \
  "CREATE INDEX IF NOT EXISTS idx_artifacts_kind ON artifacts(kind);"                  \
  "CREATE INDEX IF NOT EXISTS idx_artifacts_file_path ON artifacts(file_path);"

// path is UNIQUE, so a second row for the same path fails the insert instead of being added. A row
// written without parse_status records 'success'.
#define TOVIK_FILES_TABLE                                              \
  "CREATE TABLE IF NOT EXISTS files ("                                 \
  " id INTEGER PRIMARY KEY AUTOINCREMENT,"                             \
  " path TEXT NOT NULL UNIQUE,"                                        \
  " hash TEXT NOT NULL,"                                               \
  " last_modified INTEGER NOT NULL,"                                   \
  " parse_status TEXT NOT NULL DEFAULT 'success',"                     \
  " error_message TEXT,"                                               \
  " line_count INTEGER NOT NULL DEFAULT 0,"                            \
  " artifact_count INTEGER NOT NULL DEFAULT 0,"                        \
  " last_scanned DATETIME DEFAULT CURRENT_TIMESTAMP"                   \
  ");"                                                                 \
  "CREATE INDEX IF NOT EXISTS idx_files_path ON files(path);"          \
  "CREATE INDEX IF NOT EXISTS idx_files_hash ON files(hash);"

// This table has no indexes of its own. A row begins as 'running' unless the insert gives a
// status.
#define TOVIK_SCAN_RUNS_TABLE                                          \
  "CREATE TABLE IF NOT EXISTS scan_runs ("                             \
  " id INTEGER PRIMARY KEY AUTOINCREMENT,"                             \
  " started_at DATETIME DEFAULT CURRENT_TIMESTAMP,"                    \
  " completed_at DATETIME,"                                            \
  " status TEXT NOT NULL DEFAULT 'running',"                           \
  " artifacts_found INTEGER DEFAULT 0,"                                \
  " files_scanned INTEGER DEFAULT 0,"                                  \
  " files_failed INTEGER DEFAULT 0,"                                   \
  " duration_ms INTEGER,"                                              \
  " git_commit TEXT,"                                                  \
  " git_branch TEXT"                                                   \
  ");"

// There is no id column. The four-column primary key lets the same import of one name appear at
// two lines of one file pair, while a repeat at the same line conflicts. SQLite backs the key with
// an automatic index, which read_content filters out.
#define TOVIK_IMPORTS_TABLE                                                         \
  "CREATE TABLE IF NOT EXISTS imports ("                                            \
  " source_file TEXT NOT NULL,"                                                     \
  " target_file TEXT NOT NULL,"                                                     \
  " import_name TEXT NOT NULL,"                                                     \
  " import_type TEXT NOT NULL,"                                                     \
  " line_number INTEGER NOT NULL,"                                                  \
  " alias TEXT,"                                                                    \
  " is_wildcard INTEGER DEFAULT 0,"                                                 \
  " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"                                 \
  " PRIMARY KEY (source_file, target_file, import_name, line_number)"               \
  ");"                                                                              \
  "CREATE INDEX IF NOT EXISTS idx_imports_source ON imports(source_file);"          \
  "CREATE INDEX IF NOT EXISTS idx_imports_target ON imports(target_file);"          \
  "CREATE INDEX IF NOT EXISTS idx_imports_name ON imports(import_name);"

// INSERT OR IGNORE adds only the keys a file lacks and never overwrites a stored value. created_at
// therefore keeps the time of first creation, and this schema_version row is text, unlike the
// integer row in schema_version.
#define TOVIK_METADATA_TABLE                                                                     \
  "CREATE TABLE IF NOT EXISTS metadata ("                                                        \
  " key TEXT PRIMARY KEY,"                                                                       \
  " value TEXT NOT NULL,"                                                                        \
  " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP"                                               \
  ");"                                                                                           \
  "INSERT OR IGNORE INTO metadata (key, value) VALUES ('schema_version', '" TOVIK_SCHEMA_VERSION_SQL "');"                  \
  "INSERT OR IGNORE INTO metadata (key, value) VALUES ('created_at', datetime('now'));"          \
  "INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_git_commit', '');"                  \
  "INSERT OR IGNORE INTO metadata (key, value) VALUES ('imports_count', '0');"                   \
  "INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_known_latest_mtime', '0');"

// Uniqueness covers caller, callee and line but not caller_file. Two calls that differ only in
// caller_file collide.
#define TOVIK_CALLS_TABLE                                                                   \
  "CREATE TABLE IF NOT EXISTS calls ("                                                      \
  " id INTEGER PRIMARY KEY AUTOINCREMENT,"                                                  \
  " caller_qualified_name TEXT NOT NULL,"                                                   \
  " callee_qualified_name TEXT NOT NULL,"                                                   \
  " caller_file TEXT NOT NULL,"                                                             \
  " line_number INTEGER NOT NULL,"                                                          \
  " call_type TEXT NOT NULL,"                                                               \
  " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"                                         \
  " UNIQUE (caller_qualified_name, callee_qualified_name, line_number)"                     \
  ");"                                                                                      \
  "CREATE INDEX IF NOT EXISTS idx_calls_caller ON calls(caller_qualified_name);"            \
  "CREATE INDEX IF NOT EXISTS idx_calls_callee ON calls(callee_qualified_name);"            \
  "CREATE INDEX IF NOT EXISTS idx_calls_file ON calls(caller_file);"

// Without a unique constraint, running the batch or inserting the same pattern again never
// conflicts here. Each insert is a new row.
#define TOVIK_PATTERNS_TABLE                                                                \
  "CREATE TABLE IF NOT EXISTS patterns ("                                                   \
  " id INTEGER PRIMARY KEY AUTOINCREMENT,"                                                  \
  " pattern_type TEXT NOT NULL,"                                                            \
  " name TEXT NOT NULL,"                                                                    \
  " file_path TEXT NOT NULL,"                                                               \
  " confidence REAL NOT NULL,"                                                              \
  " artifacts TEXT NOT NULL DEFAULT '[]',"                                                  \
  " indicators TEXT NOT NULL DEFAULT '[]',"                                                 \
  " explanation TEXT,"                                                                      \
  " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"                                         \
  " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP"                                          \
  ");"                                                                                      \
  "CREATE INDEX IF NOT EXISTS idx_patterns_type ON patterns(pattern_type);"                 \
  "CREATE INDEX IF NOT EXISTS idx_patterns_name ON patterns(name);"                         \
  "CREATE INDEX IF NOT EXISTS idx_patterns_confidence ON patterns(confidence);"

// name is UNIQUE, which already gives an automatic index. idx_domains_name is a second index on
// the same column.
#define TOVIK_DOMAINS_TABLE                                                                 \
  "CREATE TABLE IF NOT EXISTS domains ("                                                    \
  " id INTEGER PRIMARY KEY AUTOINCREMENT,"                                                  \
  " name TEXT NOT NULL UNIQUE,"                                                             \
  " files TEXT NOT NULL DEFAULT '[]',"                                                      \
  " keywords TEXT NOT NULL DEFAULT '[]',"                                                   \
  " artifact_count INTEGER DEFAULT 0,"                                                      \
  " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"                                         \
  " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP"                                          \
  ");"                                                                                      \
  "CREATE INDEX IF NOT EXISTS idx_domains_name ON domains(name);"

#define TOVIK_EMBEDDINGS_TABLE                                                              \
  "CREATE TABLE IF NOT EXISTS embeddings ("                                                 \
  " artifact_id INTEGER PRIMARY KEY,"                                                       \
  " embedding BLOB,"                                                                        \
  " embedding_model TEXT,"                                                                  \
  " embedding_dim INTEGER,"                                                                 \
  " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"                                         \
  " FOREIGN KEY (artifact_id) REFERENCES artifacts(id) ON DELETE CASCADE"                   \
  ");"                                                                                      \
  "CREATE INDEX IF NOT EXISTS idx_embeddings_model ON embeddings(embedding_model);"

}  // namespace

// The adjacent literals join at compile time into one text, run as one batch. sqlite3_exec stops
// at the first failing statement, and the statements before it stay applied unless the caller
// wrapped the batch in a transaction.
const char* const kSchemaBatch =
    TOVIK_SCHEMA_VERSION_TABLE TOVIK_ARTIFACTS_TABLE TOVIK_FILES_TABLE TOVIK_SCAN_RUNS_TABLE TOVIK_IMPORTS_TABLE
        TOVIK_METADATA_TABLE TOVIK_CALLS_TABLE TOVIK_PATTERNS_TABLE TOVIK_DOMAINS_TABLE TOVIK_EMBEDDINGS_TABLE;

// These constants expand the same macros as kSchemaBatch. A table added by a migration therefore
// gets the same columns, indexes and initial rows as in a new file.
const char* const kCreateImportsTable = TOVIK_IMPORTS_TABLE;
const char* const kCreateCallsTable = TOVIK_CALLS_TABLE;
const char* const kCreatePatternsTable = TOVIK_PATTERNS_TABLE;
const char* const kCreateDomainsTable = TOVIK_DOMAINS_TABLE;
const char* const kCreateEmbeddingsTable = TOVIK_EMBEDDINGS_TABLE;

namespace {

// What the batch leaves in a database: its tables and indexes (those SQLite makes for
// constraints and its own bookkeeping excluded) as "type:name", and its metadata keys.
struct SchemaContent {
  // Entries look like "table:files" or "index:idx_files_hash". The set keeps them sorted, which
  // std::ranges::includes relies on.
  std::set<std::string> objects;
  // Only the keys are compared, so a changed value never makes a schema count as incomplete.
  std::set<std::string> metadata_keys;
  // True when schema_version holds at least one row. It stays false when either bookkeeping table
  // is missing.
  bool has_version = false;
};

// Returns nullopt only when one of the queries cannot be prepared. Each loop stops at the first
// step that gives no row or fails, so the sets hold what was read up to then.
std::optional<SchemaContent> read_content(Connection& connection) {
  SchemaContent content;
  // The backslash escape makes '_' literal, so only names beginning with "sqlite_" are skipped,
  // such as sqlite_sequence from AUTOINCREMENT or sqlite_autoindex_files_1. An unescaped '_' would
  // match any character.
  auto objects = connection.prepare(
      "SELECT type || ':' || name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\'");
  if (!objects) return std::nullopt;
  for (auto row = objects->step(); row && *row; row = objects->step()) content.objects.emplace(objects->column_text(0));
  // Both tables must exist before they are queried. Otherwise preparing would fail with "no such
  // table" and turn a merely older file into nullopt. Such a file instead returns its objects,
  // with no keys and has_version false.
  const bool has_tables = content.objects.contains("table:metadata") && content.objects.contains("table:schema_version");
  if (!has_tables) return content;
  auto keys = connection.prepare("SELECT key FROM metadata");
  if (!keys) return std::nullopt;
  for (auto row = keys->step(); row && *row; row = keys->step()) content.metadata_keys.emplace(keys->column_text(0));
  // LIMIT 1 is enough because only the presence of a row matters, not its value.
  auto version = connection.prepare("SELECT 1 FROM schema_version LIMIT 1");
  if (!version) return std::nullopt;
  auto row = version->step();
  // A failed step counts the same as an empty table.
  content.has_version = row && *row;
  return content;
}

// The content of a new database, made once from the batch itself in memory, so that the check
// can never disagree with what the batch creates.
const std::optional<SchemaContent>& fresh_content() {
  // The lambda runs once per process, with thread-safe initialization of the static. Its result,
  // including nullopt, is kept for every later call. The in-memory database uses a busy timeout of
  // 0 and the default file system.
  static const std::optional<SchemaContent> content = []() -> std::optional<SchemaContent> {
    auto memory = Connection::open(":memory:", 0);
    // If the batch cannot build even an empty in-memory database, there is no reference content,
    // and every check reports false.
    if (!memory || !memory->exec(kSchemaBatch)) return std::nullopt;
    return read_content(*memory);
  }();
  return content;
}

}  // namespace

// Checks a superset, not equality: extra tables, indexes or metadata keys in the file do not
// matter. Example: a file lacking only "index:idx_patterns_confidence" fails the first includes,
// so the function returns false. Columns and the version number itself are not compared.
bool schema_is_whole(Connection& connection) {
  const std::optional<SchemaContent>& fresh = fresh_content();
  // Returning false makes the caller run the batch, which then reports its own error.
  if (!fresh) return false;
  const std::optional<SchemaContent> present = read_content(connection);
  // A file whose schema_version table exists but is empty counts as incomplete, so the batch runs
  // and inserts the row.
  if (!present || !present->has_version) return false;
  return std::ranges::includes(present->objects, fresh->objects) &&
         std::ranges::includes(present->metadata_keys, fresh->metadata_keys);
}

// Returns Index on the first row naming one of the four listed tables, whatever other tables
// exist. Example: rows "users" then "artifacts" set held to Foreign, then return Index. Only these
// four names are checked, so a file holding just imports or calls returns Foreign.
std::expected<HeldTables, SqliteError> held_tables(Connection& connection) {
  auto stmt = connection.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The set holds string_views over literals with static storage. A lookup with the view from
  // column_text compares bytes, and that view is used before the next step invalidates it.
  static const std::unordered_set<std::string_view> kIndexTables = {"schema_version", "artifacts", "metadata",
                                                                    "scan_runs"};
  HeldTables held = HeldTables::None;
  while (true) {
    auto row = stmt->step();
    // A step error ends the scan with SQLite's error, even after some rows were seen.
    if (!row) return std::unexpected(std::move(row.error()));
    // Reaching the end with no rows gives None, and with only other tables gives Foreign.
    if (!*row) return held;
    if (kIndexTables.contains(stmt->column_text(0))) return HeldTables::Index;
    held = HeldTables::Foreign;
  }
}

}  // namespace tovik::atlas::storage
