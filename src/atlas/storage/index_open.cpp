// The open as one loop: each round gives a linked name its own file where it holds one, then
// connects and reads in the folder's turn, then writes the schema; whatever stands in the way is a
// named retry, paused for and tried again within the one wait of the open. Why the turn: a giver
// removes the linked file's journals before its rename, and an open in between would read that
// file without them (see own_index_file.cpp). Why never through a wait for a lock: an opener
// keeping the turn while it waits would keep every giver waiting as long.
#include "atlas/storage/index_open.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <optional>
#include <variant>

#include "atlas/storage/folder_turn.h"
#include "atlas/storage/migrations.h"
#include "atlas/storage/own_index_file.h"
#include "atlas/storage/rollback_journal.h"
#include "atlas/storage/schema.h"
#include "core/file_read.h"
#include "core/logging.h"
#include "core/path_nul.h"
#include "core/text.h"

namespace tovik::atlas::storage {
namespace {

using core::AtlasError;
using core::log::Level;

constexpr std::string_view kTarget = kRepositoryLogTarget;

// Why a round of the open did not open, and it is tried again.
enum class Retry {
  // Giving: another process has the folder's turn (openers in theirs, or another giver).
  GiveTurnTaken,
  // Giving: the name got yet another file between its judging and the rename.
  GiveNameChanged,
  // Opening: a giver has the folder's turn.
  OpenTurnTaken,
  // Opening: a process waits to give the name its own file, and goes first.
  GiverFirst,
  // Opening: another connection's lock stands in the way of the first read.
  LockInTheWay,
  // Opening: the name was linked under another name again since it was judged.
  NameLinked,
  // The schema's write met a name given another file meanwhile.
  NameReplaced,
};

// The mode is changed on the file the connection opened (`opened`), reached by its name in the
// folder held but never through a link put there in its place, nor on another file moved or linked
// under that name since (a hard link to a project file would hand that file's mode to the index).
void secure_permissions(const IndexLocation& location, const std::optional<FileId>& opened) {
  const std::filesystem::path& db_path = location.shown_path;
  auto failed = [&](std::string_view error) {
    TOVIK_EVENT(Level::Warn, kTarget, "Failed to set secure permissions on database file",
                {"path", core::log::display(core::path_text(db_path))}, {"error", core::log::display(error)});
  };
  const core::UniqueFd file(
      ::openat(location.folder.get(), location.file_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return failed(core::os_error_text(errno));
  if (!opened || FileId{st.st_dev, st.st_ino} != *opened || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    return failed("the name no longer holds the file the index was opened from");
  }
  // The descriptor's entry in /proc leads to the file it holds, whatever its name holds now.
  const std::string through = core::descriptor_entry(file.get());
  int rc = 0;
  do {
    rc = ::chmod(through.c_str(), S_IRUSR | S_IWUSR);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failed(core::os_error_text(errno));
  TOVIK_EVENT(Level::Debug, kTarget, "Set secure permissions (600) on database file",
              {"path", core::log::display(core::path_text(db_path))});
}

// A file that already holds tables, none of them the index's, belongs to something else: the
// schema batch would write the index's tables into it. An empty file is a new index.
std::expected<void, AtlasError> refuse_foreign_tables(HeldTables held, const std::filesystem::path& db_path) {
  if (held != HeldTables::Foreign) return {};
  return std::unexpected(AtlasError::database(
      "schema", fmt::format("not an index database (it holds other tables and none of the index's): {}",
                            core::path_text(db_path))));
}

std::expected<void, AtlasError> refuse_foreign_database(Connection& connection, const std::filesystem::path& db_path) {
  // A file SQLite cannot read at all fails here first, as the schema batch would have failed on
  // it: same step, SQLite's own message.
  auto held = held_tables(connection);
  if (!held) return db_error(held.error(), "schema");
  return refuse_foreign_tables(*held, db_path);
}

// What a try at the connection met: the connection, read; a retry; or an error that ends the open.
using Connected = std::variant<OpenedIndex, Retry>;

AtlasError no_own_file(const std::filesystem::path& shown_path, std::string_view why) {
  return AtlasError::database(
      "open", fmt::format("{}: {} {} and no file of its own can be made for it: {}", sqlite3_errstr(SQLITE_CANTOPEN),
                          core::path_text(shown_path), kLinkedEntryReason, why));
}

AtlasError cannot_open(const std::filesystem::path& db_path, std::string_view why) {
  return AtlasError::database(
      "open", fmt::format("{}: {}: {}", sqlite3_errstr(SQLITE_CANTOPEN), core::path_text(db_path), why));
}

std::string folder_locked(const std::filesystem::path& db_path) {
  return core::path_text(db_path.parent_path()) + " is locked by another process";
}

constexpr std::string_view kInterrupted = "interrupted by a signal";

class IndexOpen {
 public:
  IndexOpen(const IndexLocation& location, const FillNewFile& fill)
      : location_(location),
        fill_(fill),
        wait_(std::chrono::milliseconds(kBusyTimeoutMs)),
        turns_(FolderTurn::open_for_turns(location.folder.get())) {}

  std::expected<OpenedIndex, AtlasError> run() {
    while (true) {
      auto round = try_once();
      if (!round) return std::unexpected(std::move(round.error()));
      if (auto* opened = std::get_if<OpenedIndex>(&*round)) return std::move(*opened);
      const Retry retry = std::get<Retry>(*round);
      if (auto paused = wait_.pause(); !paused) return std::unexpected(given_up(retry, paused.error()));
    }
  }

 private:
  int folder() const { return location_.folder.get(); }
  const std::string& name() const { return location_.file_name; }
  const std::filesystem::path& db_path() const { return location_.shown_path; }

  std::expected<Connected, AtlasError> try_once() {
    if (auto gave = give(); !gave) {
      return std::unexpected(std::move(gave.error()));
    } else if (*gave) {
      return **gave;
    }
    auto read = connect_in_turn();
    if (!read || std::holds_alternative<Retry>(*read)) return read;
    OpenedIndex& opened = std::get<OpenedIndex>(*read);
    Connection& connection = opened.connection;
    if (auto ok = connection.set_busy_timeout(kBusyTimeoutMs); !ok) return db_error(ok.error(), "open");
    // Only a file known to be an index (new, or holding the index's tables) has its mode changed.
    secure_permissions(location_, opened.file);
    auto written = write_schema(connection);
    if (written) {
      TOVIK_EVENT(Level::Info, kTarget, "Database initialized",
                  {"path", core::log::display(core::path_text(db_path()))});
      return read;
    }
    // The write fails once the name holds another file (see folder_vfs.h); the name is followed.
    if (names_lead(connection.handle(), folder(), nullptr) != NamesLead::ToAnotherFile) {
      return std::unexpected(std::move(written.error()));
    }
    last_error_.emplace(index_replaced_during_call(&written.error(), "schema", db_path()));
    return Retry::NameReplaced;
  }

  // Where the name holds a file with more than one link, gives the name a file of its own: a retry
  // where that cannot be done now, none once the name holds no linked file.
  std::expected<std::optional<Retry>, AtlasError> give() {
    if (!linked_file(folder(), name())) {
      giving_.reset();
      return std::nullopt;
    }
    // Made and held before the wait for the turn, so that openers coming meanwhile let this process
    // go first; made again where whoever had the turn removed it, unheld.
    if (auto made = make_new_file(); !made) return std::unexpected(std::move(made.error()));
    auto turn = FolderTurn::try_take(turns_.get());
    if (!turn) return Retry::GiveTurnTaken;
    // Judged again in turn: another process may have given the name its own file meanwhile.
    const std::optional<struct stat> judged = linked_file(folder(), name());
    if (!judged) {
      giving_.reset();
      return std::nullopt;
    }
    if (auto made = make_new_file(); !made) return std::unexpected(std::move(made.error()));
    // After the file is made again where it was removed: what filling the removed one left goes too.
    remove_files_left_behind(folder(), name(), giving_->name());
    // A file put under the name since is not the one judged, and its journals are not this one's.
    if (!still_holds(folder(), name(), *judged)) return Retry::GiveNameChanged;
    const std::vector<std::string> removed = remove_journals(folder(), name());
    auto renamed = giving_->rename_over(name());
    giving_.reset();
    if (!renamed) return std::unexpected(no_own_file(db_path(), core::os_error_text(renamed.error())));
    turn->sync();
    // The journals removed are named, for whoever looks for one.
    constexpr std::string_view kReplaced =
        "Index database file has more than one link: a new empty index takes its place, the file itself is left "
        "as it is";
    if (removed.empty()) {
      TOVIK_EVENT(Level::Warn, kTarget, kReplaced, {"path", core::log::display(core::path_text(db_path()))});
    } else {
      TOVIK_EVENT(Level::Warn, kTarget, kReplaced, {"path", core::log::display(core::path_text(db_path()))},
                  {"removed", fmt::format("{}", fmt::join(removed, ", "))});
    }
    return std::nullopt;
  }

  // The new file this process gives the name, held and filled, unless it has one still.
  std::expected<void, AtlasError> make_new_file() {
    if (giving_ && giving_->still_named()) return {};
    giving_.reset();
    auto made = NewIndexFile::make(folder(), name(), wait_.deadline());
    if (!made) return std::unexpected(no_own_file(db_path(), core::os_error_text(made.error())));
    giving_.emplace(std::move(*made));
    giving_->hold(wait_.deadline());
    if (fill_) fill_(giving_->name());
    return {};
  }

  // The connection, opened and first read in the folder's turn, shared, never while a giver waits.
  std::expected<Connected, AtlasError> connect_in_turn() {
    auto turn = FolderTurn::try_take_shared(turns_.get());
    if (!turn) return Retry::OpenTurnTaken;
    if (a_giver_waits(folder(), name())) return Retry::GiverFirst;
    return connect_and_read();
  }

  // Opens the connection and makes its first read without waiting for another connection's lock.
  std::expected<Connected, AtlasError> connect_and_read() {
    // SQLite is handed a path through the folder's descriptor, so the database, its journal and the
    // folder it syncs are all in the folder that was opened, whatever its name leads to meanwhile.
    auto connection = Connection::open(path_in_folder(folder(), name()), 0, folder_vfs_name());
    if (!connection) {
      std::string message = std::move(connection.error().message);
      if ((connection.error().code & 0xff) == SQLITE_CANTOPEN) message += ": " + core::path_text(db_path());
      const bool linked = !connection.error().refused_database.empty();
      if (linked) message = fmt::format("{} {}", message, connection.error().refused_database);
      AtlasError error = AtlasError::database("open", std::move(message));
      if (!linked) return std::unexpected(std::move(error));
      last_error_.emplace(std::move(error));
      return Retry::NameLinked;
    }
    // Taken at once: the file this connection opened, which alone may have its mode changed.
    const std::optional<FileId> opened = take_opened_database();
    auto busy = [&](const SqliteError& error, std::string_view step) -> std::expected<Connected, AtlasError> {
      if ((error.code & 0xff) != SQLITE_BUSY) return db_error(error, step);
      last_error_.emplace(error.to_atlas(step));
      return Retry::LockInTheWay;
    };
    if (auto ok = connection->exec("PRAGMA foreign_keys = ON"); !ok) return busy(ok.error(), "pragma");
    // Statement journals of the multi-row stores and large sorts stay in memory instead of spilling
    // into temporary files; the database file and its journal are untouched by this.
    if (auto ok = connection->exec("PRAGMA temp_store = MEMORY"); !ok) return busy(ok.error(), "pragma");
    // No memory mapping of the file (mmap_size stays 0): another program that truncates or rewrites
    // the file in place would make a read of a mapped page kill the process with SIGBUS, where a
    // read through the descriptor only fails.
    // Another program may have switched the file to WAL mode, which this connection cannot read (it
    // maps no shared memory): a file judged an index is set back to the rollback journal first,
    // without a wait too.
    if (wal_in_the_way(connection->handle())) {
      bool locked = false;
      auto restored = restore_rollback_journal(
          connection->handle(), 0, [&](Connection& own) { return refuse_foreign_database(own, db_path()); }, &locked);
      if (!restored) {
        if (!locked) return std::unexpected(std::move(restored.error()));
        last_error_.emplace(std::move(restored.error()));
        return Retry::LockInTheWay;
      }
    }
    // The first read, as `refuse_foreign_database` makes it, telling a lock in the way.
    auto held = held_tables(*connection);
    if (!held) return busy(held.error(), "schema");
    if (auto ok = refuse_foreign_tables(*held, db_path()); !ok) return std::unexpected(std::move(ok.error()));
    return OpenedIndex{std::move(*connection), opened};
  }

  // The error of an open whose wait ended (`why`) while `retry` stood in its way.
  AtlasError given_up(Retry retry, TurnRefused why) {
    const bool interrupted = why == TurnRefused::Interrupted;
    switch (retry) {
      case Retry::GiveTurnTaken:
        return no_own_file(db_path(), interrupted ? std::string(kInterrupted) : folder_locked(db_path()));
      case Retry::GiveNameChanged:
        return no_own_file(db_path(), interrupted ? kInterrupted : "its name keeps being given other files");
      case Retry::OpenTurnTaken:
        return cannot_open(db_path(), interrupted ? std::string(kInterrupted) : folder_locked(db_path()));
      case Retry::GiverFirst:
        return cannot_open(
            db_path(), interrupted ? kInterrupted : "another process giving it a file of its own holds up its opens");
      case Retry::LockInTheWay:
      case Retry::NameLinked:
      case Retry::NameReplaced:
        // Each of these noted the error its try met.
        if (interrupted || !last_error_) return cannot_open(db_path(), kInterrupted);
        return std::move(*last_error_);
    }
    return cannot_open(db_path(), kInterrupted);
  }

  const IndexLocation& location_;
  const FillNewFile& fill_;
  PolledWait wait_;
  // The folder, open for its turn from the open's start to its end.
  core::UniqueFd turns_;
  // The file this process is giving the name, from before its wait for the turn to the rename.
  std::optional<NewIndexFile> giving_;
  // What the last retry that reports its own error met.
  std::optional<AtlasError> last_error_;
};

}  // namespace

std::expected<void, AtlasError> write_schema(Connection& connection) {
  // An index that already holds the whole schema is opened without writing, so opening never waits
  // for (or holds up) another process's scan. Otherwise one transaction for the whole batch: a new
  // file is written and synced once instead of once per statement, and a batch that fails part-way
  // leaves nothing behind.
  if (!schema_is_whole(connection)) {
    auto transaction = Transaction::begin(connection);
    if (!transaction) return db_error(transaction.error(), "schema");
    if (auto ok = connection.exec(kSchemaBatch); !ok) return db_error(ok.error(), "schema");
    if (auto ok = transaction->commit(); !ok) return db_error(ok.error(), "schema");
  }
  return run_migrations(connection);
}

std::expected<OpenedIndex, AtlasError> open_index(const IndexLocation& location, const FillNewFile& fill) {
  return IndexOpen(location, fill).run();
}

AtlasError index_replaced_during_call(const AtlasError* failed, std::string_view otherwise,
                                      const std::filesystem::path& shown_path) {
  const auto* step = failed != nullptr ? failed->get<core::atlas_errors::Database>() : nullptr;
  return AtlasError::database(
      step != nullptr ? step->operation : std::string(otherwise),
      fmt::format("the index '{}' was replaced by another process during this call", core::path_text(shown_path)));
}

std::expected<Repository, AtlasError> Repository::open(const std::filesystem::path& db_path) {
  const std::filesystem::path parent = db_path.has_parent_path() ? db_path.parent_path() : ".";
  core::UniqueFd folder;
  if (!core::holds_nul(db_path.native())) {
    folder = core::UniqueFd(core::open_retrying(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (folder.get() < 0) {
    return std::unexpected(
        AtlasError::database("open", fmt::format("{}: {}", sqlite3_errstr(SQLITE_CANTOPEN), core::path_text(db_path))));
  }
  return open(IndexLocation{std::move(folder), db_path.filename().native(), db_path});
}

std::expected<Repository, AtlasError> Repository::open(IndexLocation location) {
  // The new file a linked name is given holds the schema before it takes the name. The connection
  // that writes it is closed before the rename, and makes no file where another process removed
  // that one meanwhile.
  const FillNewFile fill = [&](const std::string& new_name) {
    auto made =
        Connection::open(path_in_folder(location.folder.get(), new_name), kBusyTimeoutMs, folder_vfs_name(), false);
    (void)take_opened_database();
    if (made) (void)write_schema(*made);
  };
  auto opened = open_index(location, fill);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Repository(std::move(location.folder), std::move(opened->connection), opened->file);
}

}  // namespace tovik::atlas::storage
