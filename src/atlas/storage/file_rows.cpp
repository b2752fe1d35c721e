// The `files` table: one row per file the last scan read, with the content hash of what it read.
// The scan stores it in the transaction of its other rows; a staleness check that cannot rescan
// compares files against it. Like the other stores it writes only what changed, so an edit loop
// rewrites the rows of the edited files alone.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atlas/storage/repository.h"
#include "core/logging.h"

namespace tovik::atlas::storage {
namespace {

using core::AtlasError;
using core::log::Level;

constexpr std::string_view kTarget = kRepositoryLogTarget;
constexpr std::string_view kLabel = "store_files";
constexpr std::string_view kParsed = "success";
constexpr std::string_view kFailed = "failed";

constexpr std::string_view kSelectStoredFiles =
    "SELECT id, path, hash, last_modified, parse_status, error_message, line_count, artifact_count FROM files";
constexpr std::string_view kInsertFile =
    "INSERT INTO files (hash, last_modified, parse_status, error_message, line_count, artifact_count, path) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kUpdateFile =
    "UPDATE files SET hash = ?1, last_modified = ?2, parse_status = ?3, error_message = ?4, line_count = ?5, "
    "artifact_count = ?6, last_scanned = CURRENT_TIMESTAMP WHERE id = ?7";
constexpr std::string_view kDeleteFile = "DELETE FROM files WHERE id = ?1";

std::unexpected<AtlasError> store_error(const SqliteError& error) { return std::unexpected(error.to_atlas(kLabel)); }

std::string_view parse_status(const FileRow& row) { return row.error_message ? kFailed : kParsed; }

// Whether the stored row (as selected by kSelectStoredFiles) holds `row`; a failed parse's missing
// count stands for the stored one. A column of another storage class than written counts as a
// difference, so that the row is written again.
bool row_is(const Statement& stored, const FileRow& row) {
  auto text_is = [&](int column, std::string_view value) {
    return stored.column_type(column) == ColumnType::Text && stored.column_text(column) == value;
  };
  auto integer_is = [&](int column, int64_t value) {
    return stored.column_type(column) == ColumnType::Integer && stored.column_int64(column) == value;
  };
  const bool message_is = row.error_message ? text_is(5, *row.error_message)
                                            : stored.column_type(5) == ColumnType::Null;
  const bool count_is = row.artifact_count ? integer_is(7, *row.artifact_count)
                                           : stored.column_type(7) == ColumnType::Integer;
  return text_is(2, row.hash) && integer_is(3, row.last_modified) && text_is(4, parse_status(row)) && message_is &&
         integer_is(6, row.line_count) && count_is;
}

// Binds ?1..?6 of kInsertFile or kUpdateFile; ?7 is the caller's.
std::expected<void, SqliteError> bind_values(Statement& stmt, const FileRow& row, int64_t artifact_count) {
  auto ok = stmt.bind_text(1, row.hash);
  if (ok) ok = stmt.bind_int64(2, row.last_modified);
  if (ok) ok = stmt.bind_text(3, parse_status(row));
  if (ok) ok = stmt.bind_optional_text(4, row.error_message);
  if (ok) ok = stmt.bind_int64(5, row.line_count);
  if (ok) ok = stmt.bind_int64(6, artifact_count);
  return ok;
}

}  // namespace

std::expected<void, AtlasError> Repository::replace_file_rows(std::span<const FileRow> rows) {
  std::optional<Transaction> transaction;
  if (!connection_.in_transaction()) {
    auto begun = Transaction::begin(connection_);
    if (!begun) return store_error(begun.error());
    transaction.emplace(std::move(*begun));
  }
  // The row of each path: the last one given.
  std::unordered_map<std::string_view, const FileRow*> wanted;
  wanted.reserve(rows.size());
  for (const FileRow& row : rows) wanted.insert_or_assign(std::string_view(row.path), &row);

  std::vector<int64_t> vanished;
  // Rows to update in place: the id, the new values and the count a failed parse keeps.
  std::vector<std::tuple<int64_t, const FileRow*, int64_t>> changed;
  {
    auto stmt = connection_.prepare(kSelectStoredFiles);
    if (!stmt) return store_error(stmt.error());
    while (true) {
      auto step = stmt->step();
      if (!step) return store_error(step.error());
      if (!*step) break;
      const int64_t id = stmt->column_int64(0);
      auto at = wanted.find(stmt->column_text(1));
      if (at == wanted.end()) {
        vanished.push_back(id);
        continue;
      }
      const FileRow* row = at->second;
      wanted.erase(at);
      if (!row_is(*stmt, *row)) changed.emplace_back(id, row, row->artifact_count.value_or(stmt->column_int64(7)));
    }
  }

  if (!vanished.empty()) {
    auto remove = connection_.prepare(kDeleteFile);
    if (!remove) return store_error(remove.error());
    for (int64_t id : vanished) {
      remove->reset();
      auto ok = remove->bind_int64(1, id);
      if (ok) ok = remove->run();
      if (!ok) return store_error(ok.error());
    }
  }
  if (!changed.empty()) {
    auto update = connection_.prepare(kUpdateFile);
    if (!update) return store_error(update.error());
    for (const auto& [id, row, count] : changed) {
      update->reset();
      auto ok = bind_values(*update, *row, count);
      if (ok) ok = update->bind_int64(7, id);
      if (ok) ok = update->run();
      if (!ok) return store_error(ok.error());
    }
  }
  // What is left of `wanted` is new, inserted in the order given.
  size_t inserted = 0;
  if (!wanted.empty()) {
    auto insert = connection_.prepare(kInsertFile);
    if (!insert) return store_error(insert.error());
    for (const FileRow& row : rows) {
      auto at = wanted.find(row.path);
      if (at == wanted.end() || at->second != &row) continue;
      insert->reset();
      auto ok = bind_values(*insert, row, row.artifact_count.value_or(0));
      if (ok) ok = insert->bind_text(7, row.path);
      if (ok) ok = insert->run();
      if (!ok) return store_error(ok.error());
      ++inserted;
    }
  }
  if (transaction) {
    if (auto ok = transaction->commit(); !ok) return std::unexpected(ok.error().to_atlas("commit"));
  }
  TOVIK_EVENT(Level::Debug, kTarget, "Stored file rows", {"inserted", inserted}, {"updated", changed.size()},
              {"deleted", vanished.size()});
  return {};
}

std::expected<std::unordered_map<std::string, std::string>, AtlasError> Repository::load_file_hashes() {
  auto stmt = connection_.prepare("SELECT path, hash FROM files");
  if (!stmt) return std::unexpected(stmt.error().to_atlas("load_files"));
  std::unordered_map<std::string, std::string> hashes;
  while (true) {
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error().to_atlas("load_files"));
    if (!*step) break;
    hashes.insert_or_assign(std::string(stmt->column_text(0)), std::string(stmt->column_text(1)));
  }
  return hashes;
}

}  // namespace tovik::atlas::storage
