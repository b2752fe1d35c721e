// The index database format: its schema version and the SQL that creates it. Every statement is
// conditional, so the batch runs on every open and only adds what an older file lacks; columns
// that older files lack are added by the migrations.
#pragma once

#include <cstdint>
#include <expected>

#include "atlas/storage/sqlite.h"

namespace tovik::atlas::storage {

/// The schema version this build writes and migrates to.
inline constexpr uint32_t kSchemaVersion = 9;

/// The whole schema: tables, indexes and initial rows, in dependency order.
extern const char* const kSchemaBatch;

/// True when `connection`'s database already holds every table, index and initial row that
/// `kSchemaBatch` creates, so that opening it needs no write (and no write lock); false also when
/// that cannot be read, and the batch then runs and reports why.
bool schema_is_whole(Connection& connection);

/// What tables a database holds, besides SQLite's own.
enum class HeldTables {
  /// None: a new or empty file.
  None,
  /// At least one of the index's tables.
  Index,
  /// Tables, none of them the index's: another application's database.
  Foreign,
};

/// The tables `connection`'s database holds; SQLite's error when it cannot be read as a database.
std::expected<HeldTables, SqliteError> held_tables(Connection& connection);

// Single tables with their indexes, for the migrations that introduce them.
extern const char* const kCreateImportsTable;
extern const char* const kCreateCallsTable;
extern const char* const kCreatePatternsTable;
extern const char* const kCreateDomainsTable;
extern const char* const kCreateEmbeddingsTable;

}  // namespace tovik::atlas::storage
