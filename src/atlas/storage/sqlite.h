// A thin owning layer over the SQLite C API: a connection, a prepared statement and a write
// transaction, each released by its destructor. Failures come back as SqliteError (the result
// code and SQLite's message); callers turn them into AtlasError with the label of their step.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/atlas_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovik::atlas::storage {

/// How long a statement waits for another connection's lock before failing, and how long an open of
/// the index keeps trying where another process stands in its way.
inline constexpr int kBusyTimeoutMs = 5000;

struct SqliteError {
  /// Extended result code, e.g. SQLITE_CONSTRAINT_UNIQUE.
  int code = 0;
  std::string message;
  /// Why the file system refused the database file itself, when it is a regular file with more
  /// than one link ("has more than one link"), to follow its path; empty otherwise. Only
  /// `Connection::open` sets it.
  std::string_view refused_database;

  /// The `Database` error of the step `operation`, carrying this error's message.
  core::AtlasError to_atlas(std::string_view operation) const {
    return core::AtlasError::database(std::string(operation), message);
  }
};

/// `error` as the `Database` error of the step `operation`, ready to return.
inline std::unexpected<core::AtlasError> db_error(const SqliteError& error, std::string_view operation) {
  return std::unexpected(error.to_atlas(operation));
}

/// The storage class of a result column.
enum class ColumnType : uint8_t { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 as in "?1". Text is copied by SQLite.
  std::expected<void, SqliteError> bind_text(int index, std::string_view value);
  /// Binds without a copy: the bytes must stay in place until the statement is reset, finalized
  /// or the parameter bound again.
  std::expected<void, SqliteError> bind_text_unowned(int index, std::string_view value);
  std::expected<void, SqliteError> bind_int64(int index, int64_t value);
  std::expected<void, SqliteError> bind_double(int index, double value);
  std::expected<void, SqliteError> bind_null(int index);
  std::expected<void, SqliteError> bind_optional_text(int index, const std::optional<std::string>& value);

  /// Advances to the next row: true when a row is available, false when the statement is done.
  std::expected<bool, SqliteError> step();
  /// Steps a statement that returns no rows (or whose rows are of no interest) to completion.
  std::expected<void, SqliteError> run();
  /// Makes the statement runnable again with fresh parameters.
  void reset();

  // Columns of the current row, numbered from 0.
  int column_count() const;
  ColumnType column_type(int index) const;
  /// The column's name as the statement gives it, e.g. "signature".
  std::string_view column_name(int index) const;
  int64_t column_int64(int index) const;
  double column_double(int index) const;
  /// The column's bytes as text (empty for NULL); valid until the next step or reset.
  std::string_view column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, int busy_timeout_ms)
      : stmt_(stmt), db_(db), busy_timeout_ms_(busy_timeout_ms) {}
  SqliteError last_error(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 0;
};

class Connection {
 public:
  /// Opens read-write, creating the file, with URI names, no connection mutex and extended
  /// result codes, then sets the busy timeout. A path that cannot become a C string fails here.
  /// A statement or batch that fails to begin its read because another program has just switched
  /// the database to WAL mode, which the folder's file system cannot read (see folder_vfs.h), has
  /// the rollback journal set back (see rollback_journal.h) and runs again, once.
  /// `vfs` names the SQLite file system to use; none is the default one. Without `create`, a file
  /// missing under the path fails the open instead of being made.
  static std::expected<Connection, SqliteError> open(const std::filesystem::path& path, int busy_timeout_ms,
                                                     const char* vfs = nullptr, bool create = true);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Sets how long a statement waits for another connection's lock before failing, for the
  /// statements prepared after it.
  std::expected<void, SqliteError> set_busy_timeout(int busy_timeout_ms);
  /// Runs a batch of statements separated by semicolons.
  std::expected<void, SqliteError> exec(const char* sql);
  /// Prepares one statement; it must not outlive the connection.
  std::expected<Statement, SqliteError> prepare(std::string_view sql);
  int64_t last_insert_rowid() const;
  /// True while a transaction begun with BEGIN has not ended.
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  Connection(sqlite3* db, int busy_timeout_ms) : db_(db), busy_timeout_ms_(busy_timeout_ms) {}
  SqliteError last_error(int rc) const;

  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 0;
};

/// A write transaction: "BEGIN IMMEDIATE" on `begin`, "COMMIT" on `commit`, and "ROLLBACK" when it
/// is dropped without a successful commit (a failure of the rollback is ignored: the error that
/// ended the work is the one the caller reports). It takes the write lock at once, waiting out
/// another connection's write under the busy timeout: a transaction that first read and then
/// wanted to write would instead fail at once with "database is locked", since SQLite does not
/// wait where waiting could deadlock.
class Transaction {
 public:
  static std::expected<Transaction, SqliteError> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  /// Commits; on failure the transaction is rolled back.
  std::expected<void, SqliteError> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  void rollback();

  Connection* connection_ = nullptr;
};

}  // namespace tovik::atlas::storage
