// The repository's statements: metadata, counts, scan runs, the three stores and the loads. Stores
// write their list inside one transaction through an insert of many rows at a time, prepared once
// per call and reused for every chunk; it is finalized when the call ends. The open is in
// index_open.cpp.
#include "atlas/storage/repository.h"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "atlas/storage/rows.h"
#include "atlas/storage/schema.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas::storage {
namespace {

using core::AtlasError;
using core::log::Level;

constexpr std::string_view kTarget = kRepositoryLogTarget;

// An optional sign and decimal digits only, fitting in 64 bits.
std::optional<int64_t> parse_unix_seconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN parses as well.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// Texts a chunk's rows derive from their items (JSON lists, the text blob), kept in place until
// the chunk's insert has run, since they are bound without a copy. A deque never moves what it
// holds as it grows.
using ChunkTexts = std::deque<std::string>;

// The JSON text of a list, kept in `texts` for the chunk; most lists are empty and share one
// constant text without a serializer.
std::string_view json_list(const std::vector<std::string>& items, ChunkTexts& texts) {
  if (items.empty()) return "[]";
  return texts.emplace_back(json_string_list(items));
}

std::string text_blob(const Artifact& a) {
  std::string blob = a.symbol_name;
  auto add = [&](std::string_view part) {
    blob.push_back(' ');
    blob.append(part);
  };
  add(a.qualified_name);
  add(artifact_kind_text(a.kind));
  if (a.signature) add(*a.signature);
  if (a.docstring) add(*a.docstring);
  if (a.feature) add(*a.feature);
  for (const std::string& tag : a.tags) add(tag);
  return blob;
}

// The text of an insert of `rows` rows: `head`, then per row "(?a, ?b, ...<extra>)" numbering
// `columns` parameters on from the previous row's, then `tail`.
std::string multi_row_sql(std::string_view head, int columns, std::string_view extra, std::string_view tail,
                          size_t rows) {
  std::string sql(head);
  int next = 1;
  for (size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ", (";
    for (int column = 0; column < columns; ++column) {
      if (column > 0) sql += ", ";
      sql += '?';
      sql += std::to_string(next++);
    }
    sql += extra;
    sql += ')';
  }
  sql += tail;
  return sql;
}

// The shape of one store's insert: its text around the VALUES rows and the parameters per row.
struct InsertShape {
  std::string_view head;
  int columns;
  std::string_view extra;
  std::string_view tail;
};

// Rows per insert statement. One statement carries many rows in list order, so the work SQLite
// does per statement (opening a cursor on the table and on every index, reading and writing back
// the AUTOINCREMENT counter) is paid once per chunk; each row still meets its conflict clause in
// turn, so the stored rows are those of one insert per row.
constexpr size_t kRowsPerInsert = 64;

// An index of `table` that SQLite keeps from its own text: not one it made for a UNIQUE or
// PRIMARY KEY constraint, which the conflict clauses of the stores rely on.
struct SecondaryIndex {
  std::string name;
  std::string sql;
};

std::expected<bool, SqliteError> table_is_empty(Connection& connection, std::string_view table) {
  auto any = connection.prepare(fmt::format("SELECT 1 FROM {} LIMIT 1", table));
  if (!any) return std::unexpected(std::move(any.error()));
  auto has_row = any->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  return !*has_row;
}

// The secondary indexes of `table` in creation order.
std::expected<std::vector<SecondaryIndex>, SqliteError> secondary_indexes(Connection& connection,
                                                                          std::string_view table) {
  std::vector<SecondaryIndex> indexes;
  auto stmt = connection.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1 AND sql IS NOT NULL ORDER BY rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = stmt->bind_text(1, table); !ok) return std::unexpected(std::move(ok.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return indexes;
    indexes.push_back(SecondaryIndex{std::string(stmt->column_text(0)), std::string(stmt->column_text(1))});
  }
}

std::expected<void, SqliteError> drop_indexes(Connection& connection, const std::vector<SecondaryIndex>& indexes) {
  for (const SecondaryIndex& index : indexes) {
    if (auto ok = connection.exec(fmt::format("DROP INDEX \"{}\"", index.name).c_str()); !ok) return ok;
  }
  return {};
}

// Recreates each index from its stored text, in the original order, so that the schema reads
// exactly as before.
std::expected<void, SqliteError> create_indexes(Connection& connection, const std::vector<SecondaryIndex>& indexes) {
  for (const SecondaryIndex& index : indexes) {
    if (auto ok = connection.exec(index.sql.c_str()); !ok) return ok;
  }
  return {};
}

// Inserts the rows `item(0)` to `item(count - 1)` through `shape`, `kRowsPerInsert` rows per
// execution of a prepared insert; the last, shorter chunk has a statement of its own. Texts are
// bound without a copy: the items outlive the call and derived texts live in `texts` until the
// chunk has run.
template <typename ItemAt, typename BindRow>
std::expected<void, SqliteError> insert_rows(Connection& connection, size_t count, ItemAt item,
                                             const InsertShape& shape, BindRow bind_row) {
  // Declared before the statements so that it outlives their bindings on every path.
  ChunkTexts texts;
  std::optional<Statement> full;
  for (size_t first = 0; first < count; first += kRowsPerInsert) {
    const size_t rows = std::min(kRowsPerInsert, count - first);
    std::optional<Statement> last;
    std::optional<Statement>& slot = rows == kRowsPerInsert ? full : last;
    if (!slot) {
      auto stmt = connection.prepare(multi_row_sql(shape.head, shape.columns, shape.extra, shape.tail, rows));
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      slot.emplace(std::move(*stmt));
    }
    std::expected<void, SqliteError> ok;
    for (size_t row = 0; ok && row < rows; ++row) {
      ok = bind_row(*slot, static_cast<int>(row) * shape.columns + 1, item(first + row), texts);
    }
    if (ok) ok = slot->run();
    if (!ok) return ok;
    slot->reset();
    texts.clear();
  }
  return {};
}

// Every item of `items` into `table`, which may hold rows. Into an empty table (the first scan),
// the secondary indexes are dropped and built again after the rows are in: one sorted build costs
// far less than an insert per row at a random place in each index. It runs inside the caller's
// transaction, so a failure leaves table and schema untouched.
template <typename Item, typename BindRow>
std::expected<void, SqliteError> insert_all(Connection& connection, std::string_view table, std::span<const Item> items,
                                            const InsertShape& shape, BindRow bind_row) {
  if (items.empty()) return {};
  auto empty = table_is_empty(connection, table);
  if (!empty) return std::unexpected(std::move(empty.error()));
  std::vector<SecondaryIndex> rebuilt;
  if (*empty) {
    auto indexes = secondary_indexes(connection, table);
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    rebuilt = std::move(*indexes);
  }
  if (auto ok = drop_indexes(connection, rebuilt); !ok) return ok;
  auto item = [&](size_t i) -> const Item& { return items[i]; };
  if (auto ok = insert_rows(connection, items.size(), item, shape, bind_row); !ok) return ok;
  return create_indexes(connection, rebuilt);
}

// `insert_all` in a transaction of its own.
template <typename Item, typename BindRow>
std::expected<void, AtlasError> store_all(Connection& connection, std::span<const Item> items,
                                          const InsertShape& shape, std::string_view table,
                                          std::string_view insert_label, BindRow bind_row) {
  if (items.empty()) return {};
  auto transaction = Transaction::begin(connection);
  if (!transaction) return db_error(transaction.error(), "transaction");
  if (auto ok = insert_all(connection, table, items, shape, bind_row); !ok) return db_error(ok.error(), insert_label);
  if (auto ok = transaction->commit(); !ok) return db_error(ok.error(), "commit");
  return {};
}

// Binds parameters in order from `first` (1 unless given), stopping at the first failure. Texts
// are copied by SQLite unless `unowned` is set, when they must stay in place until the statement
// has run (see `store_all`).
class Binder {
 public:
  explicit Binder(Statement& stmt, int first = 1, bool unowned = false)
      : stmt_(stmt), next_(first), unowned_(unowned) {}
  Binder& text(std::string_view v) {
    return apply([&] { return unowned_ ? stmt_.bind_text_unowned(next_, v) : stmt_.bind_text(next_, v); });
  }
  Binder& optional(const std::optional<std::string>& v) {
    return v ? text(*v) : apply([&] { return stmt_.bind_null(next_); });
  }
  Binder& integer(int64_t v) { return apply([&] { return stmt_.bind_int64(next_, v); }); }
  std::expected<void, SqliteError> result() { return std::move(result_); }

 private:
  template <typename F>
  Binder& apply(F bind) {
    if (result_) result_ = bind();
    ++next_;
    return *this;
  }
  Statement& stmt_;
  int next_;
  bool unowned_;
  std::expected<void, SqliteError> result_;
};

constexpr InsertShape kUpsertArtifact{
    "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, signature, docstring, "
    "feature, tags, text_blob, hash, http_method, route_path, router_prefix, direct_dependencies, "
    "dependency_chain, security_dependencies, request_models, response_models, pydantic_fields_summary, "
    "pydantic_validators_summary, line_start, line_end, updated_at) VALUES ",
    23, ", CURRENT_TIMESTAMP",
    " ON CONFLICT(qualified_name) DO UPDATE SET symbol_name = excluded.symbol_name, kind = excluded.kind, "
    "file_path = excluded.file_path, module_path = excluded.module_path, signature = excluded.signature, "
    "docstring = excluded.docstring, feature = excluded.feature, tags = excluded.tags, "
    "text_blob = excluded.text_blob, hash = excluded.hash, http_method = excluded.http_method, "
    "route_path = excluded.route_path, router_prefix = excluded.router_prefix, "
    "direct_dependencies = excluded.direct_dependencies, dependency_chain = excluded.dependency_chain, "
    "security_dependencies = excluded.security_dependencies, request_models = excluded.request_models, "
    "response_models = excluded.response_models, pydantic_fields_summary = excluded.pydantic_fields_summary, "
    "pydantic_validators_summary = excluded.pydantic_validators_summary, line_start = excluded.line_start, "
    "line_end = excluded.line_end, updated_at = CURRENT_TIMESTAMP"};

constexpr InsertShape kInsertImport{
    "INSERT OR REPLACE INTO imports (source_file, target_file, import_name, import_type, line_number, alias, "
    "is_wildcard) VALUES ",
    7, "", ""};

constexpr InsertShape kInsertCallEdge{
    "INSERT OR REPLACE INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, "
    "call_type) VALUES ",
    5, "", ""};

std::expected<void, SqliteError> bind_artifact(Statement& stmt, int first, const Artifact& a, ChunkTexts& texts) {
  return Binder(stmt, first, /*unowned=*/true)
      .text(a.symbol_name)
      .text(a.qualified_name)
      .text(artifact_kind_text(a.kind))
      .text(a.file_path)
      .text(a.module_path)
      .optional(a.signature)
      .optional(a.docstring)
      .optional(a.feature)
      .text(json_list(a.tags, texts))
      .text(texts.emplace_back(text_blob(a)))
      .optional(a.hash)
      .optional(a.http_method)
      .optional(a.route_path)
      .optional(a.router_prefix)
      .text(json_list(a.direct_dependencies, texts))
      .text(json_list(a.dependency_chain, texts))
      .text(json_list(a.security_dependencies, texts))
      .text(json_list(a.request_models, texts))
      .text(json_list(a.response_models, texts))
      .optional(a.pydantic_fields_summary)
      .optional(a.pydantic_validators_summary)
      .integer(static_cast<int64_t>(a.line_start))
      .integer(static_cast<int64_t>(a.line_end))
      .result();
}

std::expected<void, SqliteError> bind_import(Statement& stmt, int first, const ImportEdge& e, ChunkTexts&) {
  return Binder(stmt, first, /*unowned=*/true)
      .text(e.source_file)
      .text(e.target_file)
      .text(e.import_name)
      .text(import_type_text(e.import_type))
      .integer(static_cast<int64_t>(e.line_number))
      .optional(e.alias)
      .integer(e.is_wildcard ? 1 : 0)
      .result();
}

std::expected<void, SqliteError> bind_call(Statement& stmt, int first, const CallEdge& e, ChunkTexts&) {
  return Binder(stmt, first, /*unowned=*/true)
      .text(e.caller_qualified_name)
      .text(e.callee_qualified_name)
      .text(e.caller_file)
      .integer(static_cast<int64_t>(e.line_number))
      .text(call_type_text(e.call_type))
      .result();
}

// ---- A scan's rows in place of the stored ones -------------------------------------------------

bool is_kept(const std::unordered_set<std::string>& kept_files, std::string_view file) {
  return !kept_files.empty() && kept_files.contains(std::string(file));
}

bool text_is(const Statement& stmt, int column, std::string_view value) {
  return stmt.column_type(column) == ColumnType::Text && stmt.column_text(column) == value;
}

bool optional_is(const Statement& stmt, int column, const std::optional<std::string>& value) {
  return value ? text_is(stmt, column, *value) : stmt.column_type(column) == ColumnType::Null;
}

bool integer_is(const Statement& stmt, int column, int64_t value) {
  return stmt.column_type(column) == ColumnType::Integer && stmt.column_int64(column) == value;
}

bool list_is(const Statement& stmt, int column, const std::vector<std::string>& items, std::string& scratch) {
  if (items.empty()) return text_is(stmt, column, "[]");
  scratch = json_string_list(items);
  return text_is(stmt, column, scratch);
}

// A stored artifact's id and qualified name, then every other column the upsert writes, in its
// order.
constexpr std::string_view kSelectStoredArtifacts =
    "SELECT id, qualified_name, symbol_name, kind, file_path, module_path, signature, docstring, feature, tags, "
    "text_blob, hash, http_method, route_path, router_prefix, direct_dependencies, dependency_chain, "
    "security_dependencies, request_models, response_models, pydantic_fields_summary, pydantic_validators_summary, "
    "line_start, line_end FROM artifacts";

// True when the current row of kSelectStoredArtifacts holds exactly what the upsert of `a` writes.
bool artifact_row_is(const Statement& stmt, const Artifact& a, std::string& scratch) {
  return text_is(stmt, 2, a.symbol_name) && text_is(stmt, 3, artifact_kind_text(a.kind)) &&
         text_is(stmt, 4, a.file_path) && text_is(stmt, 5, a.module_path) && optional_is(stmt, 6, a.signature) &&
         optional_is(stmt, 7, a.docstring) && optional_is(stmt, 8, a.feature) && optional_is(stmt, 11, a.hash) &&
         optional_is(stmt, 12, a.http_method) && optional_is(stmt, 13, a.route_path) &&
         optional_is(stmt, 14, a.router_prefix) && optional_is(stmt, 20, a.pydantic_fields_summary) &&
         optional_is(stmt, 21, a.pydantic_validators_summary) &&
         integer_is(stmt, 22, static_cast<int64_t>(a.line_start)) &&
         integer_is(stmt, 23, static_cast<int64_t>(a.line_end)) && list_is(stmt, 9, a.tags, scratch) &&
         list_is(stmt, 15, a.direct_dependencies, scratch) && list_is(stmt, 16, a.dependency_chain, scratch) &&
         list_is(stmt, 17, a.security_dependencies, scratch) && list_is(stmt, 18, a.request_models, scratch) &&
         list_is(stmt, 19, a.response_models, scratch) && text_is(stmt, 10, scratch = text_blob(a));
}

// Runs "<head>(?1, ..., ?n)" over `ids`, up to kRowsPerInsert of them per execution.
std::expected<void, SqliteError> run_for_ids(Connection& connection, std::string_view head,
                                             const std::vector<int64_t>& ids) {
  std::optional<Statement> full;
  for (size_t first = 0; first < ids.size(); first += kRowsPerInsert) {
    const size_t count = std::min(kRowsPerInsert, ids.size() - first);
    std::optional<Statement> last;
    std::optional<Statement>& slot = count == kRowsPerInsert ? full : last;
    if (!slot) {
      auto stmt = connection.prepare(multi_row_sql(head, static_cast<int>(count), "", "", 1));
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      slot.emplace(std::move(*stmt));
    }
    std::expected<void, SqliteError> ok;
    for (size_t i = 0; ok && i < count; ++i) ok = slot->bind_int64(static_cast<int>(i) + 1, ids[first + i]);
    if (ok) ok = slot->run();
    if (!ok) return ok;
    slot->reset();
  }
  return {};
}

// The items of a list with one entry per key: the last item of each key, at the place of the
// first (what one insert per item in list order leaves behind).
template <typename Item, typename KeyOf>
struct Distinct {
  std::vector<const Item*> items;
  std::unordered_map<std::string, size_t> slot;

  Distinct(std::span<const Item> list, KeyOf key_of) {
    items.reserve(list.size());
    slot.reserve(list.size());
    for (const Item& item : list) {
      auto [at, fresh] = slot.try_emplace(key_of(item), items.size());
      if (fresh) {
        items.push_back(&item);
      } else {
        items[at->second] = &item;
      }
    }
  }
  /// The place of the item with `key`, or npos.
  size_t find(const std::string& key) const {
    auto at = slot.find(key);
    return at == slot.end() ? std::string::npos : at->second;
  }
};

// Key texts: each part preceded by its length, so that no two keys share a text.
void add_key_part(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

std::string import_key(std::string_view source, std::string_view target, std::string_view name, int64_t line) {
  std::string key;
  add_key_part(key, source);
  add_key_part(key, target);
  add_key_part(key, name);
  key += std::to_string(line);
  return key;
}

std::string call_key(std::string_view caller, std::string_view callee, int64_t line) {
  std::string key;
  add_key_part(key, caller);
  add_key_part(key, callee);
  key += std::to_string(line);
  return key;
}

// The rows of a table against what a scan found, each stored row met once: `find` gives the place
// of the scan's item with the row's key (npos for none).
enum class Found : uint8_t { New, Same, Changed };

// Artifacts: a stored row whose qualified name the scan found again keeps its id and created_at;
// when its content is unchanged only updated_at is refreshed (a column no index holds), otherwise
// the upsert rewrites it. A row the scan did not find is deleted unless its file is kept. New
// names are inserted in list order.
std::expected<void, SqliteError> replace_artifacts(Connection& connection, std::span<const Artifact> artifacts,
                                                   const std::unordered_set<std::string>& kept_files) {
  auto empty = table_is_empty(connection, "artifacts");
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (*empty) return insert_all(connection, "artifacts", artifacts, kUpsertArtifact, bind_artifact);

  Distinct distinct(artifacts, [](const Artifact& a) { return a.qualified_name; });
  std::vector<Found> found(distinct.items.size(), Found::New);
  std::vector<int64_t> unchanged;
  std::vector<int64_t> vanished;
  {
    auto stmt = connection.prepare(kSelectStoredArtifacts);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::string name;
    std::string scratch;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      name.assign(stmt->column_text(1));
      const size_t at = distinct.find(name);
      if (at == std::string::npos) {
        if (!is_kept(kept_files, stmt->column_text(4))) vanished.push_back(stmt->column_int64(0));
        continue;
      }
      if (artifact_row_is(*stmt, *distinct.items[at], scratch)) {
        found[at] = Found::Same;
        unchanged.push_back(stmt->column_int64(0));
      } else {
        found[at] = Found::Changed;
      }
    }
  }
  std::vector<const Artifact*> writes;
  for (size_t i = 0; i < distinct.items.size(); ++i) {
    if (found[i] != Found::Same) writes.push_back(distinct.items[i]);
  }
  if (auto ok = run_for_ids(connection, "DELETE FROM artifacts WHERE id IN ", vanished); !ok) return ok;
  if (auto ok = run_for_ids(connection, "UPDATE artifacts SET updated_at = CURRENT_TIMESTAMP WHERE id IN ", unchanged); !ok) {
    return ok;
  }
  auto item = [&](size_t i) -> const Artifact& { return *writes[i]; };
  return insert_rows(connection, writes.size(), item, kUpsertArtifact, bind_artifact);
}

// Edges (imports, calls): a stored row the scan found again is left alone when its other columns
// are unchanged and updated in place otherwise, keeping its id and created_at; a row the scan did
// not find is deleted unless its file is kept; new edges are inserted.
template <typename Edge, typename KeyOf, typename RowKey, typename RowIs, typename RowFile, typename Update>
std::expected<void, SqliteError> replace_edges(Connection& connection, std::string_view table, std::span<const Edge> edges,
                                               const std::unordered_set<std::string>& kept_files,
                                               const InsertShape& shape, KeyOf key_of, std::string_view select,
                                               RowKey row_key, RowIs row_is, RowFile row_file, Update update,
                                               std::string_view delete_head) {
  auto empty = table_is_empty(connection, table);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (*empty) return insert_all(connection, table, edges, shape, [](Statement& stmt, int first, const Edge& e, ChunkTexts& texts) {
    if constexpr (std::is_same_v<Edge, ImportEdge>) {
      return bind_import(stmt, first, e, texts);
    } else {
      return bind_call(stmt, first, e, texts);
    }
  });

  Distinct distinct(edges, key_of);
  std::vector<Found> found(distinct.items.size(), Found::New);
  std::vector<int64_t> vanished;
  std::vector<std::pair<int64_t, const Edge*>> changed;
  {
    auto stmt = connection.prepare(select);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      const size_t at = distinct.find(row_key(*stmt));
      if (at == std::string::npos) {
        if (!is_kept(kept_files, row_file(*stmt))) vanished.push_back(stmt->column_int64(0));
        continue;
      }
      found[at] = Found::Same;
      if (!row_is(*stmt, *distinct.items[at])) changed.emplace_back(stmt->column_int64(0), distinct.items[at]);
    }
  }
  if (auto ok = run_for_ids(connection, delete_head, vanished); !ok) return ok;
  if (auto ok = update(changed); !ok) return ok;
  std::vector<const Edge*> inserts;
  for (size_t i = 0; i < distinct.items.size(); ++i) {
    if (found[i] == Found::New) inserts.push_back(distinct.items[i]);
  }
  auto item = [&](size_t i) -> const Edge& { return *inserts[i]; };
  return insert_rows(connection, inserts.size(), item, shape, [](Statement& stmt, int first, const Edge& e, ChunkTexts& texts) {
    if constexpr (std::is_same_v<Edge, ImportEdge>) {
      return bind_import(stmt, first, e, texts);
    } else {
      return bind_call(stmt, first, e, texts);
    }
  });
}

// Runs `sql` once per changed row: `bind` binds the edge's values, then the row id goes last.
template <typename Edge, typename Bind>
std::expected<void, SqliteError> update_rows(Connection& connection, std::string_view sql,
                                             const std::vector<std::pair<int64_t, const Edge*>>& changed, int id_parameter,
                                             Bind bind) {
  if (changed.empty()) return {};
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (const auto& [id, edge] : changed) {
    std::expected<void, SqliteError> ok = bind(*stmt, *edge);
    if (ok) ok = stmt->bind_int64(id_parameter, id);
    if (ok) ok = stmt->run();
    if (!ok) return ok;
    stmt->reset();
  }
  return {};
}

std::expected<void, SqliteError> replace_imports(Connection& connection, std::span<const ImportEdge> edges,
                                                 const std::unordered_set<std::string>& kept_files) {
  return replace_edges(
      connection, "imports", edges, kept_files, kInsertImport,
      [](const ImportEdge& e) {
        return import_key(e.source_file, e.target_file, e.import_name, static_cast<int64_t>(e.line_number));
      },
      "SELECT rowid, source_file, target_file, import_name, line_number, import_type, alias, is_wildcard FROM imports",
      [](const Statement& stmt) {
        return import_key(stmt.column_text(1), stmt.column_text(2), stmt.column_text(3), stmt.column_int64(4));
      },
      [](const Statement& stmt, const ImportEdge& e) {
        return text_is(stmt, 5, import_type_text(e.import_type)) && optional_is(stmt, 6, e.alias) &&
               integer_is(stmt, 7, e.is_wildcard ? 1 : 0);
      },
      [](const Statement& stmt) { return stmt.column_text(1); },
      [&](const std::vector<std::pair<int64_t, const ImportEdge*>>& changed) {
        return update_rows(connection, "UPDATE imports SET import_type = ?1, alias = ?2, is_wildcard = ?3 WHERE rowid = ?4",
                           changed, 4, [](Statement& stmt, const ImportEdge& e) {
                             return Binder(stmt)
                                 .text(import_type_text(e.import_type))
                                 .optional(e.alias)
                                 .integer(e.is_wildcard ? 1 : 0)
                                 .result();
                           });
      },
      "DELETE FROM imports WHERE rowid IN ");
}

std::expected<void, SqliteError> replace_calls(Connection& connection, std::span<const CallEdge> edges,
                                               const std::unordered_set<std::string>& kept_files) {
  return replace_edges(
      connection, "calls", edges, kept_files, kInsertCallEdge,
      [](const CallEdge& e) {
        return call_key(e.caller_qualified_name, e.callee_qualified_name, static_cast<int64_t>(e.line_number));
      },
      "SELECT id, caller_qualified_name, callee_qualified_name, line_number, caller_file, call_type FROM calls",
      [](const Statement& stmt) { return call_key(stmt.column_text(1), stmt.column_text(2), stmt.column_int64(3)); },
      [](const Statement& stmt, const CallEdge& e) {
        return text_is(stmt, 4, e.caller_file) && text_is(stmt, 5, call_type_text(e.call_type));
      },
      [](const Statement& stmt) { return stmt.column_text(4); },
      [&](const std::vector<std::pair<int64_t, const CallEdge*>>& changed) {
        return update_rows(connection, "UPDATE calls SET caller_file = ?1, call_type = ?2 WHERE id = ?3", changed, 3,
                           [](Statement& stmt, const CallEdge& e) {
                             return Binder(stmt).text(e.caller_file).text(call_type_text(e.call_type)).result();
                           });
      },
      "DELETE FROM calls WHERE id IN ");
}

}  // namespace

std::expected<std::optional<std::string>, AtlasError> Repository::get_metadata(std::string_view key) {
  auto stmt = connection_.prepare("SELECT value FROM metadata WHERE key = ?1");
  if (!stmt) return db_error(stmt.error(), "get_metadata");
  if (auto ok = stmt->bind_text(1, key); !ok) return db_error(ok.error(), "get_metadata");
  auto row = stmt->step();
  if (!row) return db_error(row.error(), "get_metadata");
  if (!*row) return std::optional<std::string>();
  if (stmt->column_type(0) != ColumnType::Text || !core::is_valid_utf8(stmt->column_text(0))) {
    return std::unexpected(AtlasError::database("get_metadata", "metadata value is not valid text"));
  }
  return std::optional<std::string>(std::string(stmt->column_text(0)));
}

std::expected<void, AtlasError> Repository::set_metadata(std::string_view key, std::string_view value) {
  auto stmt = connection_.prepare(
      "INSERT OR REPLACE INTO metadata (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)");
  if (!stmt) return db_error(stmt.error(), "set_metadata");
  std::expected<void, SqliteError> ok = Binder(*stmt).text(key).text(value).result();
  if (ok) ok = stmt->run();
  if (!ok) return db_error(ok.error(), "set_metadata");
  return {};
}

std::optional<ChangeStamp> Repository::change_stamp() {
  auto stmt = connection_.prepare("SELECT * FROM pragma_data_version, pragma_schema_version");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) != ColumnType::Integer || stmt->column_type(1) != ColumnType::Integer) {
    return std::nullopt;
  }
  return ChangeStamp{stmt->column_int64(0), stmt->column_int64(1),
                     static_cast<int64_t>(sqlite3_total_changes64(connection_.handle()))};
}

std::expected<int64_t, AtlasError> Repository::count_artifacts() {
  auto stmt = connection_.prepare("SELECT COUNT(*) FROM artifacts");
  if (!stmt) return db_error(stmt.error(), "count");
  auto row = stmt->step();
  if (!row) return db_error(row.error(), "count");
  if (!*row || stmt->column_type(0) != ColumnType::Integer) {
    return std::unexpected(AtlasError::database("count", "COUNT(*) returned no integer"));
  }
  return stmt->column_int64(0);
}

std::expected<std::optional<int64_t>, AtlasError> Repository::last_scan_time() {
  auto stmt = connection_.prepare(
      "SELECT strftime('%s', completed_at) FROM scan_runs WHERE completed_at IS NOT NULL ORDER BY id DESC LIMIT 1");
  if (!stmt) return db_error(stmt.error(), "last_scan");
  auto row = stmt->step();
  if (!row) return db_error(row.error(), "last_scan");
  if (!*row) return std::optional<int64_t>();
  // strftime gives NULL for a completion time it cannot read; the column is required text.
  if (stmt->column_type(0) != ColumnType::Text) {
    return std::unexpected(AtlasError::database("last_scan", "completion time of the last scan is not a date"));
  }
  return parse_unix_seconds(stmt->column_text(0));
}

std::expected<int64_t, AtlasError> Repository::record_scan_run(const ScanRunRecord& run) {
  auto stmt = connection_.prepare(
      "INSERT INTO scan_runs (started_at, completed_at, status, artifacts_found, files_scanned, files_failed, "
      "duration_ms, git_commit, git_branch) VALUES (datetime('now', '-' || ?1 || ' seconds'), CURRENT_TIMESTAMP, "
      "'completed', ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return db_error(stmt.error(), "record_scan_run");
  std::expected<void, SqliteError> ok = Binder(*stmt)
                                            .integer(static_cast<int64_t>(run.duration_ms / 1000))
                                            .integer(static_cast<int64_t>(run.artifacts_found))
                                            .integer(static_cast<int64_t>(run.files_scanned))
                                            .integer(static_cast<int64_t>(run.files_failed))
                                            .integer(static_cast<int64_t>(run.duration_ms))
                                            .optional(run.git_commit)
                                            .optional(run.git_branch)
                                            .result();
  if (ok) ok = stmt->run();
  if (!ok) return db_error(ok.error(), "record_scan_run");
  const int64_t scan_id = connection_.last_insert_rowid();
  TOVIK_EVENT(Level::Debug, kTarget, "Recorded scan run", {"scan_id", scan_id});
  return scan_id;
}

std::expected<void, AtlasError> Repository::store_artifacts(std::span<const Artifact> artifacts) {
  auto ok = store_all(connection_, artifacts, kUpsertArtifact, "artifacts", "upsert_artifact", bind_artifact);
  if (!ok) return ok;
  TOVIK_EVENT(Level::Debug, kTarget, "Stored artifacts", {"count", artifacts.size()});
  return {};
}

std::expected<void, AtlasError> Repository::store_imports(std::span<const ImportEdge> edges) {
  auto ok = store_all(connection_, edges, kInsertImport, "imports", "insert_import", bind_import);
  if (!ok) return ok;
  TOVIK_EVENT(Level::Debug, kTarget, "Stored imports", {"count", edges.size()});
  return {};
}

std::expected<void, AtlasError> Repository::store_call_edges(std::span<const CallEdge> edges) {
  auto ok = store_all(connection_, edges, kInsertCallEdge, "calls", "insert_call_edge", bind_call);
  if (!ok) return ok;
  TOVIK_EVENT(Level::Debug, kTarget, "Stored call edges", {"count", edges.size()});
  return {};
}

std::expected<void, AtlasError> WriteScope::commit() {
  if (auto ok = transaction_.commit(); !ok) return db_error(ok.error(), "commit");
  return {};
}

std::expected<WriteScope, AtlasError> Repository::begin_write() {
  auto transaction = Transaction::begin(connection_);
  if (!transaction) return db_error(transaction.error(), "transaction");
  return WriteScope(std::move(*transaction));
}

std::expected<void, AtlasError> Repository::replace_scan_rows(const ScanRows& rows) {
  // Inside a caller's write scope the rows land with whatever else it stores; the scope commits.
  std::optional<Transaction> transaction;
  if (!connection_.in_transaction()) {
    auto begun = Transaction::begin(connection_);
    if (!begun) return db_error(begun.error(), "transaction");
    transaction.emplace(std::move(*begun));
  }
  if (auto ok = replace_artifacts(connection_, rows.artifacts, rows.kept_files); !ok) {
    return db_error(ok.error(), "upsert_artifact");
  }
  if (auto ok = replace_imports(connection_, rows.imports, rows.kept_files); !ok) {
    return db_error(ok.error(), "insert_import");
  }
  if (auto ok = replace_calls(connection_, rows.calls, rows.kept_files); !ok) {
    return db_error(ok.error(), "insert_call_edge");
  }
  if (transaction) {
    if (auto ok = transaction->commit(); !ok) return db_error(ok.error(), "commit");
  }
  TOVIK_EVENT(Level::Debug, kTarget, "Stored artifacts", {"count", rows.artifacts.size()});
  TOVIK_EVENT(Level::Debug, kTarget, "Stored imports", {"count", rows.imports.size()});
  TOVIK_EVENT(Level::Debug, kTarget, "Stored call edges", {"count", rows.calls.size()});
  return {};
}

std::expected<std::vector<Artifact>, AtlasError> Repository::load_artifacts() {
  // The count only sizes the list, so a count that fails or is already out of date is harmless.
  const auto count = count_artifacts();
  // The rows are read in table order, which needs no lookup per row through the file-path index,
  // and put into the order of "ORDER BY file_path, line_start" here: paths compared byte by byte
  // as SQLite's default collation does, rows equal in both kept in table order as SQLite's sort
  // keeps them.
  auto stmt = connection_.prepare(fmt::format("SELECT {} FROM artifacts NOT INDEXED", kArtifactColumns));
  if (!stmt) return db_error(stmt.error(), "prepare");
  auto loaded = collect_artifacts(*stmt, count && *count > 0 ? static_cast<size_t>(*count) : 0);
  if (!loaded) return loaded;
  std::vector<Artifact>& rows = *loaded;
  // Each file's rank among the distinct paths in byte order; a file's rows lie together in the
  // table, so the paths are compared once per run of rows rather than once per comparison.
  std::vector<std::string_view> paths;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i == 0 || rows[i].file_path != rows[i - 1].file_path) paths.emplace_back(rows[i].file_path);
  }
  std::ranges::sort(paths);
  const auto [last, end] = std::ranges::unique(paths);
  paths.erase(last, end);
  std::vector<uint32_t> rank(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    rank[i] = (i > 0 && rows[i].file_path == rows[i - 1].file_path)
                  ? rank[i - 1]
                  : static_cast<uint32_t>(std::ranges::lower_bound(paths, std::string_view(rows[i].file_path)) -
                                          paths.begin());
  }
  auto before = [&rows, &rank](uint32_t a, uint32_t b) {
    if (rank[a] != rank[b]) return rank[a] < rank[b];
    return rows[a].line_start < rows[b].line_start;
  };
  std::vector<uint32_t> order(rows.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // A table written by one scan may be in this order already.
  if (std::ranges::is_sorted(order, before)) return loaded;
  std::ranges::stable_sort(order, before);
  // Row `order[k]` goes to place k, one cycle of the permutation at a time.
  for (uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Artifact held = std::move(rows[start]);
    uint32_t place = start;
    while (order[place] != start) {
      const uint32_t from = order[place];
      rows[place] = std::move(rows[from]);
      order[place] = place;
      place = from;
    }
    rows[place] = std::move(held);
    order[place] = place;
  }
  return loaded;
}

std::expected<std::vector<EndpointRef>, AtlasError> Repository::load_endpoint_refs() {
  // The kind texts that read as endpoint, found in the kind index alone, so that only their rows
  // are read; a kind that is not valid text sends every row to the row reader, which reports it
  // as `load_artifacts` would.
  auto kinds = connection_.prepare("SELECT DISTINCT kind FROM artifacts");
  if (!kinds) return db_error(kinds.error(), "prepare");
  std::vector<std::string> endpoint_kinds;
  bool every_row = false;
  while (!every_row) {
    auto row = kinds->step();
    if (!row) return db_error(row.error(), "read_row");
    if (!*row) break;
    if (kinds->column_type(0) != ColumnType::Text || !core::is_valid_utf8(kinds->column_text(0))) {
      every_row = true;
    } else if (artifact_kind_from_stored(kinds->column_text(0)) == ArtifactKind::Endpoint) {
      endpoint_kinds.emplace_back(kinds->column_text(0));
    }
  }
  std::vector<EndpointRef> endpoints;
  if (!every_row && endpoint_kinds.empty()) return endpoints;
  std::string where;
  if (!every_row) {
    where = "WHERE kind IN (?1";
    for (size_t i = 2; i <= endpoint_kinds.size(); ++i) where += fmt::format(", ?{}", i);
    where += ") ";
  }
  // The order of `load_artifacts`, in which no two endpoints share a place.
  auto stmt = connection_.prepare(fmt::format(
      "SELECT qualified_name, file_path, kind, line_start FROM artifacts {}ORDER BY file_path, line_start", where));
  if (!stmt) return db_error(stmt.error(), "prepare");
  for (size_t i = 0; i < endpoint_kinds.size() && !every_row; ++i) {
    if (auto bound = stmt->bind_text(static_cast<int>(i + 1), endpoint_kinds[i]); !bound) {
      return db_error(bound.error(), "query");
    }
  }
  while (true) {
    auto row = stmt->step();
    if (!row) return db_error(row.error(), "read_row");
    if (!*row) return endpoints;
    auto endpoint = endpoint_ref_from_row(*stmt);
    if (!endpoint) return std::unexpected(AtlasError::database("read_row", std::move(endpoint.error())));
    if (*endpoint) endpoints.push_back(std::move(**endpoint));
  }
}

std::expected<std::vector<ImportEdge>, AtlasError> Repository::load_import_edges() {
  auto stmt = connection_.prepare(
      "SELECT source_file, target_file, import_name, import_type, line_number, alias, is_wildcard FROM imports "
      "ORDER BY source_file, line_number");
  if (!stmt) return db_error(stmt.error(), "prepare");
  std::vector<ImportEdge> edges;
  while (true) {
    auto row = stmt->step();
    if (!row) return db_error(row.error(), "read_row");
    if (!*row) break;
    auto edge = import_edge_from_row(*stmt);
    if (!edge) return std::unexpected(AtlasError::database("read_row", std::move(edge.error())));
    edges.push_back(std::move(*edge));
  }
  return edges;
}

std::expected<std::vector<Artifact>, AtlasError> Repository::artifacts_by_feature(std::string_view feature) {
  auto stmt = connection_.prepare(fmt::format(
      "SELECT {} FROM artifacts WHERE feature = ?1 OR kind = ?1 ORDER BY file_path, line_start", kArtifactColumns));
  if (!stmt) return db_error(stmt.error(), "prepare");
  if (auto bound = stmt->bind_text(1, feature); !bound) return db_error(bound.error(), "query");
  return collect_artifacts(*stmt);
}

namespace {

// Artifacts whose names or paths contain `query`, best matches first, at most `limit`.
std::expected<std::vector<Artifact>, AtlasError> like_search(Connection& connection, std::string_view query,
                                                             uint64_t limit) {
  auto stmt = connection.prepare(fmt::format(
      "SELECT {} FROM artifacts WHERE symbol_name LIKE ?1 OR qualified_name LIKE ?1 OR module_path LIKE ?1 OR "
      "file_path LIKE ?1 ORDER BY CASE WHEN symbol_name = ?3 THEN 1 WHEN qualified_name = ?3 THEN 2 "
      "WHEN symbol_name LIKE ?3 || '%' THEN 3 WHEN qualified_name LIKE ?3 || '%' THEN 4 ELSE 5 END, symbol_name "
      "LIMIT ?2",
      kArtifactColumns));
  if (!stmt) return db_error(stmt.error(), "prepare");
  const std::string pattern = fmt::format("%{}%", query);
  // A limit beyond the signed range binds as a negative number, which SQLite reads as no limit.
  std::expected<void, SqliteError> ok =
      Binder(*stmt).text(pattern).integer(static_cast<int64_t>(limit)).text(query).result();
  if (!ok) return db_error(ok.error(), "query");
  return collect_artifacts(*stmt);
}

}  // namespace

std::expected<std::vector<Artifact>, AtlasError> Repository::search_artifacts(std::string_view query,
                                                                              uint64_t limit) {
  // SQLite's LIKE reads its pattern only up to a NUL, so "user\0x" would find every name ending
  // in "user" and "\0x" every artifact. A NUL matches only a NUL, and no stored name or path can
  // hold one (names are Python identifiers, paths come from the file system): such a query
  // matches nothing.
  auto artifacts = query.find('\0') == std::string_view::npos
                       ? like_search(connection_, query, limit)
                       : std::expected<std::vector<Artifact>, AtlasError>(std::vector<Artifact>{});
  if (!artifacts) return artifacts;
  TOVIK_EVENT(Level::Debug, kTarget, "Search results", {"query", query}, {"count", artifacts->size()});
  return artifacts;
}

}  // namespace tovik::atlas::storage
