// The index database format: its schema version and the SQL that creates it. Every statement is
// conditional, so the batch runs on every open and only adds what an older file lacks; columns
// that older files lack are added by the migrations.
#pragma once

#include <cstdint>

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

// Single tables with their indexes, for the migrations that introduce them.
extern const char* const kCreateImportsTable;
extern const char* const kCreateCallsTable;
extern const char* const kCreatePatternsTable;
extern const char* const kCreateDomainsTable;
extern const char* const kCreateEmbeddingsTable;

}  // namespace tovik::atlas::storage
