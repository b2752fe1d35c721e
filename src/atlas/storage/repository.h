// Repository: the SQLite connection of one project's index and the statements run on it. Every
// statement is prepared for the call that runs it and finalized before the call returns; the
// stores write their whole list in one transaction, so a store keeps every row or none.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/records/call_edge.h"
#include "atlas/records/detected_pattern.h"
#include "atlas/records/import_edge.h"
#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/sqlite.h"
#include "core/atlas_error.h"
#include "core/file_read.h"

namespace tovik::atlas::storage {

namespace testing {
struct RepositoryAccess;
}

/// The target of the repository's log events.
inline constexpr std::string_view kRepositoryLogTarget = "tovik_atlas::storage::repository";

/// Where an index database lies: the folder that holds it, open, and the file's name in it.
struct IndexLocation {
  /// A descriptor of the folder (O_PATH is enough); every file of the database is reached
  /// through it, never through the folder's name.
  core::UniqueFd folder;
  std::string file_name;
  /// The path the database is known by, for messages and log events.
  std::filesystem::path shown_path;
};

/// The figures of one finished scan, as `record_scan_run` stores them.
struct ScanRunRecord {
  /// Rows of `artifacts` after the scan stored its artifacts.
  uint64_t artifacts_found = 0;
  /// Files kept after the access check.
  uint64_t files_scanned = 0;
  uint64_t files_failed = 0;
  uint64_t duration_ms = 0;
  /// git HEAD at scan time, e.g. "3f2a9c...".
  std::optional<std::string> git_commit;
  /// e.g. "main".
  std::optional<std::string> git_branch;
};

/// What tells whether the index may have changed since it was last looked at: a value read again
/// later differs when any connection has written in between.
struct ChangeStamp {
  /// `PRAGMA data_version`: moves when another connection commits.
  int64_t data_version = 0;
  /// `PRAGMA schema_version`: moves when any connection changes a table's definition.
  int64_t schema_version = 0;
  /// Rows this connection has inserted, updated or deleted since it opened (rolled back ones too).
  int64_t own_changes = 0;

  bool operator==(const ChangeStamp&) const = default;
};

/// One row of `calls` as views into the result row, valid only while the visitor runs.
struct CallRowView {
  /// Caller qualified name, callee qualified name and caller file.
  std::array<std::string_view, 3> texts;
  /// Per text, whether it equals the same text of the previous row, so that a visitor can reuse
  /// what it made of that text.
  std::array<bool, 3> repeated;
  int64_t line_number = 0;
  CallType call_type = CallType::Direct;
};

/// What one scan found, to be stored in place of what the index held.
struct ScanRows {
  std::span<const Artifact> artifacts;
  std::span<const ImportEdge> imports;
  std::span<const CallEdge> calls;
  /// Relative path texts ("app/broken.py") of files the scan walked but could not parse: their
  /// stored rows stay, so that an edit in progress does not empty the index.
  const std::unordered_set<std::string>& kept_files;
};

/// What a scan read of one project file, as its row of `files`.
struct FileRow {
  /// The path as the file's artifacts name it ("app/api/users.py").
  std::string path;
  /// SHA-256 of the bytes the parser read, as 64 lowercase hexadecimal digits; empty when they could
  /// not be read as UTF-8 text.
  std::string hash;
  /// The file's modification time when the walk met it, whole Unix seconds.
  int64_t last_modified = 0;
  /// None when the file parsed; the parse error when it did not (its artifact, import and call rows
  /// are then still those of the last scan that parsed it).
  std::optional<std::string> error_message;
  int64_t line_count = 0;
  /// Artifacts built from the file; none for a failed parse, whose row keeps the stored count, as
  /// the file keeps its stored artifacts.
  std::optional<int64_t> artifact_count;
};

/// A write transaction held open across several of the repository's calls, so that what they store
/// lands together or not at all: the calls made while it is open run inside it (a store that would
/// begin its own transaction joins this one instead). Dropped without `commit`, it rolls back.
class WriteScope {
 public:
  /// Commits; on failure (a `Database` error labelled "commit") nothing of the scope is kept.
  std::expected<void, core::AtlasError> commit();

 private:
  friend class Repository;
  explicit WriteScope(Transaction transaction) : transaction_(std::move(transaction)) {}
  Transaction transaction_;
};

/// What a call says when another process gave the index's name another file while the call wrote
/// through the one it had, and following the name did not settle it: the `Database` error "the
/// index '<shown_path>' was replaced by another process during this call", labelled with the step
/// of `failed` where that is a `Database` error (the try that failed), `otherwise` where not.
core::AtlasError index_replaced_during_call(const core::AtlasError* failed, std::string_view otherwise,
                                            const std::filesystem::path& shown_path);

/// Where the project's names for an index lead (see `Repository::names_lead`).
enum class NamesLead {
  /// To the file the connection has open, under no other name.
  ToItsFileAlone,
  ToAnotherFile,
  ToItsFileLinked,
  ToAnotherFolder,
};

/// Where the project's names for the index that `db` has open lead (see `Repository::names_lead`),
/// its folder held open at `held_folder`.
NamesLead names_lead(sqlite3* db, int held_folder, const struct stat* named_folder);

class Repository {
 public:
  /// Opens (creating it when missing) the index at `location`: restricts the file to its owner,
  /// switches foreign keys on, applies the schema and the migrations. A file that is not an
  /// index (unreadable as SQLite, or holding another application's tables) is left untouched. A
  /// file that has more than one link is first replaced under its name by a new index holding the
  /// schema and no rows (see own_index_file.h), the other names keeping it as it is. The open and
  /// its first read are made in the folder's turn (shared; see folder_turn.h), never while a process
  /// waits to give the name its own file, and never kept through a wait for another connection's
  /// lock. Whatever stands in the way (the turn, a giver, a lock, the name linked or given another
  /// file again) is tried again for as long as the busy timeout from the open's start, unless a
  /// signal ends it; then the open fails with the error the last try met (see index_open.h). The
  /// folder stays open as long as the repository. Defined in index_open.cpp.
  static std::expected<Repository, core::AtlasError> open(IndexLocation location);
  /// The same for the index at `db_path`, whose folder is opened by its name.
  static std::expected<Repository, core::AtlasError> open(const std::filesystem::path& db_path);

  Repository(Repository&&) noexcept = default;
  Repository& operator=(Repository&&) noexcept = default;

  // Checks against another program changing the index under an open repository. Defined in
  // repository_checks.cpp.

  /// Where the project's names for the index lead, against the file the connection has open: the
  /// database file's name in the folder held, and `named_folder` (the status of the folder the
  /// project's names lead to now), unless null. Told in this order: the name holds another file or
  /// none (`ToAnotherFile`: another process gave it a new file or removed it; writes then fail);
  /// the file has another name too (`ToItsFileLinked`: a copy, whose journal its writes may meet;
  /// the next open gives the name a file of its own); `named_folder` is another folder than the one
  /// held (`ToAnotherFolder`: the index folder moved or removed and made again).
  NamesLead names_lead(const struct stat* named_folder) const;
  /// The file the connection opened; none where the open could not tell it.
  const std::optional<FileId>& file() const { return file_; }
  /// The folder the index lies in, as opened with the repository (O_PATH): its descriptor, valid
  /// as long as the repository.
  int folder() const { return folder_.get(); }
  /// Sets the index back to the rollback journal when another program switched it to WAL mode
  /// (see rollback_journal.h); the "journal_mode" error when that cannot be done now.
  std::expected<void, core::AtlasError> keep_rollback_journal();

  /// The index's change stamp now; none when it cannot be read (then nothing may be kept).
  std::optional<ChangeStamp> change_stamp();

  std::expected<std::optional<std::string>, core::AtlasError> get_metadata(std::string_view key);
  std::expected<void, core::AtlasError> set_metadata(std::string_view key, std::string_view value);
  std::expected<int64_t, core::AtlasError> count_artifacts();
  /// Unix seconds of the newest completed scan run; none without one.
  std::expected<std::optional<int64_t>, core::AtlasError> last_scan_time();
  /// Inserts a completed scan run and returns its id.
  std::expected<int64_t, core::AtlasError> record_scan_run(const ScanRunRecord& run);

  /// Upserts by qualified name; a later artifact of the same name overwrites the row.
  std::expected<void, core::AtlasError> store_artifacts(std::span<const Artifact> artifacts);
  /// Inserts or replaces by (source, target, name, line).
  std::expected<void, core::AtlasError> store_imports(std::span<const ImportEdge> edges);
  /// Inserts or replaces by (caller, callee, line).
  std::expected<void, core::AtlasError> store_call_edges(std::span<const CallEdge> edges);

  /// Takes the write lock, waiting out another connection's write under the busy timeout, for the
  /// calls that follow until the scope is committed or dropped; fails ("transaction") when the
  /// lock cannot be had or a transaction is already open.
  std::expected<WriteScope, core::AtlasError> begin_write();

  /// Makes the artifacts, imports and calls tables hold exactly `rows`, plus the stored rows of its
  /// kept files, in one transaction (the open `WriteScope`'s, if any): a failure leaves the index as
  /// it was (inside a scope, the scope then rolls back when dropped). Rows found again keep
  /// their id and created_at; unchanged ones are not rewritten (an artifact only has its
  /// updated_at refreshed), rows not found are deleted. Into empty tables the rows go in first and
  /// the secondary indexes are built after them. Errors carry the store labels ("transaction",
  /// "upsert_artifact", "insert_import", "insert_call_edge", "commit").
  std::expected<void, core::AtlasError> replace_scan_rows(const ScanRows& rows);

  /// Makes the `files` table hold exactly `rows` (one row per path, the last of a repeated path),
  /// in one transaction (the open `WriteScope`'s, if any). A row found again with the same values
  /// is not rewritten; a changed one is updated in place, with `last_scanned` set to now; rows of
  /// paths not in `rows` are deleted. Errors carry the label "store_files". Defined in
  /// file_rows.cpp.
  std::expected<void, core::AtlasError> replace_file_rows(std::span<const FileRow> rows);
  /// The stored content hash of every file in `files`, by path. Defined in file_rows.cpp.
  std::expected<std::unordered_map<std::string, std::string>, core::AtlasError> load_file_hashes();
  /// Whether this connection may write the index: false when SQLite opened the database read-only
  /// (a read-only mount, a file this user may not write) or when the folder holding it, which
  /// takes the rollback journal, refuses this user's writes (a read-only mount: EROFS). Defined in
  /// write_access.cpp.
  bool can_write() const;

  /// Every artifact, ordered by file path, then first line.
  std::expected<std::vector<Artifact>, core::AtlasError> load_artifacts();
  /// The qualified name and file of every artifact of kind endpoint, in `load_artifacts` order;
  /// fails where `load_artifacts` would on the columns it reads.
  std::expected<std::vector<EndpointRef>, core::AtlasError> load_endpoint_refs();
  /// Every import edge, ordered by source file, then line.
  std::expected<std::vector<ImportEdge>, core::AtlasError> load_import_edges();
  /// Artifacts whose feature or kind text equals `feature`, ordered by file path, then first line.
  std::expected<std::vector<Artifact>, core::AtlasError> artifacts_by_feature(std::string_view feature);

  /// Every call edge, ordered by caller name, then line; a statement or row failure is a `Database`
  /// error ("prepare" or "read_row"). Defined in call_rows.cpp.
  std::expected<std::vector<CallEdge>, core::AtlasError> load_call_edges();
  /// Hands every row of `calls` to `visit`, in table order and without copying its texts. False
  /// when the statement fails or a row breaks the rules `load_call_edges` reads rows by (then the
  /// caller reads that instead, which reports the failure). Defined in call_rows.cpp.
  bool visit_call_rows(const std::function<void(const CallRowView&)>& visit);

  /// Replaces the stored patterns with `patterns` in one transaction: on any failure the previous
  /// patterns stay. Defined in pattern_store.cpp.
  std::expected<void, core::AtlasError> store_patterns(std::span<const DetectedPattern> patterns);
  /// The stored patterns, highest confidence first, then by name; tolerant of unknown type texts,
  /// unparsable lists and out-of-range confidences. Defined in pattern_store.cpp.
  std::expected<std::vector<DetectedPattern>, core::AtlasError> load_patterns();

  /// Artifacts whose symbol name, qualified name, module path or file path is LIKE "%query%",
  /// exact and prefix name matches first, at most `limit`.
  std::expected<std::vector<Artifact>, core::AtlasError> search_artifacts(std::string_view query, uint64_t limit);

 private:
  Repository(core::UniqueFd folder, Connection connection, std::optional<FileId> file)
      : folder_(std::move(folder)), connection_(std::move(connection)), file_(file) {}
  friend struct testing::RepositoryAccess;

  // Declared first so that it is closed after the connection that reaches its files through it.
  core::UniqueFd folder_;
  Connection connection_;
  std::optional<FileId> file_;
};

}  // namespace tovik::atlas::storage
