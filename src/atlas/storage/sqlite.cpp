// The SQLite connection, statement and transaction wrappers.
#include "atlas/storage/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/rollback_journal.h"
#include "core/path_nul.h"

namespace tovik::atlas::storage {
namespace {

// Each call checks the journal before it reads, but another program may switch the database to WAL
// mode between that check and the first read, which then fails with SQLITE_CANTOPEN having read
// nothing. Outside a transaction the statement can simply run again once the journal is set back.
bool set_back_from_wal(sqlite3* db, int rc, int busy_timeout_ms) {
  if (restoring_rollback_journal() || (rc & 0xff) != SQLITE_CANTOPEN || sqlite3_get_autocommit(db) == 0 ||
      !wal_in_the_way(db)) {
    return false;
  }
  return restore_rollback_journal(db, busy_timeout_ms).has_value();
}

// SQLite says only "unable to open database file" when its file system refused an entry beside
// the database that is no regular file, or has more than one link (the journal a write needs);
// the entry is named after it.
SqliteError error_of(int rc, const char* message) {
  SqliteError error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
  if ((rc & 0xff) == SQLITE_CANTOPEN) {
    if (std::optional<RefusedEntry> entry = take_refused_entry()) {
      error.message = fmt::format("{}: {} {}", error.message, entry->path, entry->reason());
    }
  }
  return error;
}

}  // namespace

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      busy_timeout_ms_(other.busy_timeout_ms_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    busy_timeout_ms_ = other.busy_timeout_ms_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

SqliteError Statement::last_error(int rc) const {
  // The connection's message describes the latest failure on it, which is this statement's.
  return error_of(rc, db_ != nullptr ? sqlite3_errmsg(db_) : nullptr);
}

std::expected<void, SqliteError> Statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind_text_unowned(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind_int64(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind_double(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

std::expected<void, SqliteError> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

std::expected<bool, SqliteError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && set_back_from_wal(db_, rc, busy_timeout_ms_)) {
    sqlite3_reset(stmt_);
    rc = sqlite3_step(stmt_);
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

std::expected<void, SqliteError> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

// ---- Connection ------------------------------------------------------------------------------

std::expected<Connection, SqliteError> Connection::open(const std::filesystem::path& path, int busy_timeout_ms,
                                                       const char* vfs, bool create) {
  const std::string& native = path.native();
  if (core::holds_nul(native)) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "database path contains a NUL byte"});
  }
  sqlite3* db = nullptr;
  // A symbolic link in place of the database would make SQLite open (and write) whatever it names.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(native.c_str(), &db, flags, vfs);
  // Even a failed open may hand back a handle, which owns the message and must be closed.
  Connection connection(db, busy_timeout_ms);
  if (rc != SQLITE_OK) {
    // Of the files of a database only the database itself is opened here; the caller names it
    // after SQLite's message, as for any other open that fails, and says why where it is a file
    // linked under another name too.
    const std::optional<RefusedEntry> entry = take_refused_entry();
    SqliteError error = db == nullptr ? SqliteError{rc, sqlite3_errstr(rc)} : connection.last_error(rc);
    if (entry && entry->linked) error.refused_database = entry->reason();
    return std::unexpected(std::move(error));
  }
  const int trc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (trc != SQLITE_OK) return std::unexpected(connection.last_error(trc));
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_timeout_ms_(other.busy_timeout_ms_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_timeout_ms_ = other.busy_timeout_ms_;
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

SqliteError Connection::last_error(int rc) const { return error_of(rc, sqlite3_errmsg(db_)); }

std::expected<void, SqliteError> Connection::set_busy_timeout(int busy_timeout_ms) {
  const int rc = sqlite3_busy_timeout(db_, busy_timeout_ms);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  busy_timeout_ms_ = busy_timeout_ms;
  return {};
}

std::expected<void, SqliteError> Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK && set_back_from_wal(db_, rc, busy_timeout_ms_)) {
    sqlite3_free(err);
    err = nullptr;
    rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  }
  if (rc == SQLITE_OK) return {};
  SqliteError error = error_of(rc, err);
  sqlite3_free(err);
  return std::unexpected(std::move(error));
}

std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Preparing reads the schema when this connection has none loaded yet.
  if (rc != SQLITE_OK && set_back_from_wal(db_, rc, busy_timeout_ms_)) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
    rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  }
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  return Statement(stmt, db_, busy_timeout_ms_);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction -----------------------------------------------------------------------------

std::expected<Transaction, SqliteError> Transaction::begin(Connection& connection) {
  if (auto ok = connection.exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(std::move(ok.error()));
  return Transaction(connection);
}

Transaction::~Transaction() { rollback(); }

std::expected<void, SqliteError> Transaction::commit() {
  auto ok = connection_->exec("COMMIT");
  if (!ok) {
    rollback();
    return ok;
  }
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  // SQLite may already have rolled back on its own (for example after SQLITE_FULL); only an open
  // transaction is ended here.
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
  connection_ = nullptr;
}

}  // namespace tovik::atlas::storage
