// The `patterns` table: replacing its contents with the latest detection and reading it back.
// The clearing DELETE runs inside the same transaction as the inserts, so a store that fails part
// way leaves the previous detection in place rather than an empty table. Reading is tolerant of
// what another writer may have left: unknown type texts, lists that are not JSON arrays of
// strings, confidences outside [0, 1]; only a column of the wrong storage class fails the load.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "atlas/storage/repository.h"
#include "atlas/storage/rows.h"
#include "atlas/storage/stored_enum.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas::storage {
namespace {

using core::AtlasError;
using core::log::Level;

constexpr std::string_view kTarget = kRepositoryLogTarget;

constexpr std::string_view kInsertPattern =
    "INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, explanation) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr std::string_view kSelectPatterns =
    "SELECT pattern_type, name, file_path, confidence, artifacts, indicators, explanation FROM patterns "
    "ORDER BY confidence DESC, name";

/// A stored type text, compared lower-cased; "service" is an older name of the service layer and
/// any text outside the list reads as crud.
PatternType pattern_type_from_stored(std::string_view text) {
  const std::string lower = lower_stored_enum(text);
  if (lower == "service") return PatternType::ServiceLayer;
  for (PatternType type : kAllPatternTypes) {
    if (lower == pattern_type_text(type)) return type;
  }
  return PatternType::Crud;
}

std::string_view storage_class_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Float: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "NULL";
}

// Reads one row of kSelectPatterns; the first column that breaks a rule is the row error.
class PatternRowReader {
 public:
  explicit PatternRowReader(const Statement& row) : row_(row) {}

  std::string text(int index) {
    if (error_) return {};
    const ColumnType type = row_.column_type(index);
    if (type != ColumnType::Text) {
      fail(index, fmt::format("expected TEXT, found {}", storage_class_name(type)));
      return {};
    }
    const std::string_view bytes = row_.column_text(index);
    if (!core::is_valid_utf8(bytes)) {
      fail(index, "text is not valid UTF-8");
      return {};
    }
    return std::string(bytes);
  }

  std::string text_or_empty(int index) {
    if (error_ || row_.column_type(index) == ColumnType::Null) return {};
    return text(index);
  }

  double confidence(int index) {
    if (error_) return 0.0;
    const ColumnType type = row_.column_type(index);
    double value = 0.0;
    if (type == ColumnType::Float) {
      value = row_.column_double(index);
    } else if (type == ColumnType::Integer) {
      value = static_cast<double>(row_.column_int64(index));
    } else {
      fail(index, fmt::format("expected REAL or INTEGER, found {}", storage_class_name(type)));
      return 0.0;
    }
    return std::clamp(value, 0.0, 1.0);
  }

  std::optional<std::string>& error() { return error_; }

 private:
  void fail(int index, std::string what) {
    error_ = fmt::format("column {} ({}): {}", index, row_.column_name(index), what);
  }

  const Statement& row_;
  std::optional<std::string> error_;
};

std::expected<DetectedPattern, std::string> pattern_from_row(const Statement& row) {
  PatternRowReader r(row);
  DetectedPattern p;
  p.pattern_type = pattern_type_from_stored(r.text(0));
  p.name = r.text(1);
  p.file_path = r.text(2);
  p.confidence = r.confidence(3);
  p.artifacts = parse_string_list(r.text(4));
  p.indicators = parse_string_list(r.text(5));
  p.explanation = r.text_or_empty(6);
  if (r.error()) return std::unexpected(std::move(*r.error()));
  return p;
}

}  // namespace

std::expected<void, AtlasError> Repository::store_patterns(std::span<const DetectedPattern> patterns) {
  auto transaction = Transaction::begin(connection_);
  if (!transaction) return db_error(transaction.error(), "transaction");
  // Dropping `transaction` on any early return rolls back the deletion with the inserts.
  if (auto cleared = connection_.exec("DELETE FROM patterns"); !cleared) return db_error(cleared.error(), "clear_patterns");
  auto insert = connection_.prepare(kInsertPattern);
  if (!insert) return db_error(insert.error(), "insert_pattern");
  for (const DetectedPattern& p : patterns) {
    const std::string artifacts = json_string_list(p.artifacts);
    const std::string indicators = json_string_list(p.indicators);
    insert->reset();
    std::expected<void, SqliteError> ok = insert->bind_text(1, pattern_type_text(p.pattern_type));
    if (ok) ok = insert->bind_text(2, p.name);
    if (ok) ok = insert->bind_text(3, p.file_path);
    if (ok) ok = insert->bind_double(4, p.confidence);
    if (ok) ok = insert->bind_text(5, artifacts);
    if (ok) ok = insert->bind_text(6, indicators);
    if (ok) ok = insert->bind_text(7, p.explanation);
    if (ok) ok = insert->run();
    if (!ok) return db_error(ok.error(), "insert_pattern");
  }
  if (auto committed = transaction->commit(); !committed) return db_error(committed.error(), "commit");
  TOVIK_EVENT(Level::Debug, kTarget, "Stored patterns", {"count", patterns.size()});
  return {};
}

std::expected<std::vector<DetectedPattern>, AtlasError> Repository::load_patterns() {
  auto stmt = connection_.prepare(kSelectPatterns);
  if (!stmt) return db_error(stmt.error(), "prepare");
  std::vector<DetectedPattern> patterns;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    // The first step runs the query; later ones fetch rows.
    if (!row) return db_error(row.error(), first ? "query" : "read_row");
    first = false;
    if (!*row) break;
    auto pattern = pattern_from_row(*stmt);
    if (!pattern) return std::unexpected(AtlasError::database("read_row", std::move(pattern.error())));
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

}  // namespace tovik::atlas::storage
