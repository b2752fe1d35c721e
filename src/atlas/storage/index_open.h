// Opening an index: the folder's turn, a giver first, the give of a linked name's own file, the
// connect and its first read, the schema, and when each is tried again. Every retry is bounded by
// the same time as a wait for a lock (`kBusyTimeoutMs` from the open's start), never by a count,
// and a signal whose handler raises ends it; only then does the open fail with the error the last
// try met.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/sqlite.h"
#include "core/atlas_error.h"

namespace tovik::atlas::storage {

/// A connection to an index whose first read is done and whose schema is whole, and the file it
/// opened.
struct OpenedIndex {
  Connection connection;
  std::optional<FileId> file;
};

/// Writes into the new file named `new_name` in the index's folder what an open would write (the
/// schema), before the file takes the database's name, so that openers of the name find nothing
/// to write on a file another giver could take the name from at any moment. It must leave no
/// descriptor of the file open; what it cannot write is left to the open.
using FillNewFile = std::function<void(const std::string& new_name)>;

/// The open `Repository::open` makes, with `fill` for a new file given to a linked name.
std::expected<OpenedIndex, core::AtlasError> open_index(const IndexLocation& location, const FillNewFile& fill);

/// The schema and the migrations, written through `connection` unless the file holds them whole.
std::expected<void, core::AtlasError> write_schema(Connection& connection);

}  // namespace tovik::atlas::storage
