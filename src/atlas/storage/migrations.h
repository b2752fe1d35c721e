// Brings an index database written by an older release to the current schema version. Each step
// runs together with its version bookkeeping in one transaction and adds a column only when it is
// missing, so a step that was interrupted or already applied in part simply runs again.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "atlas/storage/sqlite.h"
#include "core/atlas_error.h"

namespace tovik::atlas::storage {

/// Reads the stored version and migrates step by step to kSchemaVersion. Version 0 (no version
/// recorded) and the current version are left alone; a newer version is used unchanged.
std::expected<void, core::AtlasError> run_migrations(Connection& connection);

/// The stored version: the `schema_version` table and the `schema_version` metadata row, the
/// smaller one when both hold a usable value and they differ; 0 when nothing is recorded.
std::expected<uint32_t, core::AtlasError> get_version(Connection& connection);

/// Whether `table` has a column named exactly `column`.
std::expected<bool, core::AtlasError> column_exists(Connection& connection, std::string_view table,
                                                    std::string_view column);

}  // namespace tovik::atlas::storage
