// The index keeps SQLite's rollback journal. The journal mode is stored in the database file, so
// another program may switch the index to WAL mode at any time; the folder's file system shares no
// memory (see folder_vfs.h), so an index in WAL mode cannot be read as it is. These tell such an
// index and set it back.
#pragma once

#include <expected>
#include <functional>

#include "atlas/storage/sqlite.h"
#include "core/atlas_error.h"

namespace tovik::atlas::storage {

/// Whether the next read on `db` would meet WAL mode: the database's header says so, or a
/// "-wal" file lies beside it as the connection's file system tells it (a read opens it even where
/// the header says otherwise). Looks at the file and the folder only, without a lock and without a
/// transaction.
bool wal_in_the_way(sqlite3* db);

/// Sets the database of `db` back to the rollback journal, through a connection of its own
/// that holds the database exclusively while it reads what the "-wal" file holds into its own
/// memory and copies it into the database; closing that connection releases every lock it took.
/// `may_change`, when given, is asked on that connection once it has read the database whether the
/// file may be changed at all (a file not yet judged an index); its error is returned as it is.
/// Another failure (another program still holds the database in WAL mode, say) is the `Database`
/// error "journal_mode"; `locked`, when given, is set where that was another connection's lock
/// outlasting the busy timeout, which a caller may wait out itself.
std::expected<void, core::AtlasError> restore_rollback_journal(
    sqlite3* db, int busy_timeout_ms,
    const std::function<std::expected<void, core::AtlasError>(Connection&)>& may_change = {},
    bool* locked = nullptr);

/// Whether this thread is inside `restore_rollback_journal`. A statement of the connection it
/// opens that fails is not to set the journal back once more: that would open yet another
/// connection, which waits out the busy timeout for the lock the first one holds.
bool restoring_rollback_journal();

}  // namespace tovik::atlas::storage
