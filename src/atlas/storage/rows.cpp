// Row readers and the JSON list form. Column rules: required text must be valid UTF-8 TEXT,
// optional text may also be NULL, integers must be stored as INTEGER.
#include "atlas/storage/rows.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace tovik::atlas::storage {
namespace {

// Names a storage class for the row error messages; the return after the switch covers a value
// outside the enumeration.
std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Float: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "NULL";
}

// Reads the columns of one row in order; the first failure is kept as the row error.
class RowReader {
 public:
  // Holds a reference to the statement, so it must not outlive the current row. Once a read fails,
  // every later read returns an empty or zero value, which lets a reader take all columns in order
  // and check `failed()` once at the end.
  explicit RowReader(const Statement& row) : row_(row) {}

  std::string text(int index) {
    if (failed()) return {};
    const ColumnType type = row_.column_type(index);
    if (type != ColumnType::Text) {
      fail(index, fmt::format("expected TEXT, found {}", type_name(type)));
      return {};
    }
    return checked_utf8(index);
  }

  std::optional<std::string> optional_text(int index) {
    if (failed()) return std::nullopt;
    const ColumnType type = row_.column_type(index);
    if (type == ColumnType::Null) return std::nullopt;
    if (type != ColumnType::Text) {
      fail(index, fmt::format("expected TEXT or NULL, found {}", type_name(type)));
      return std::nullopt;
    }
    return checked_utf8(index);
  }

  int64_t integer(int index) {
    if (failed()) return 0;
    const ColumnType type = row_.column_type(index);
    if (type != ColumnType::Integer) {
      fail(index, fmt::format("expected INTEGER, found {}", type_name(type)));
      return 0;
    }
    return row_.column_int64(index);
  }

  // A value stored as INTEGER can still fail here, e.g. 4294967296 is out of range; the range
  // check is skipped when `integer` already failed, so the first error stays.
  int32_t integer32(int index) {
    const int64_t value = integer(index);
    if (failed()) return 0;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      fail(index, fmt::format("integer {} out of range for a 32-bit value", value));
      return 0;
    }
    return static_cast<int32_t>(value);
  }

  // A column that is not TEXT fails the row, but TEXT that is not a list of strings only gives the
  // empty list.
  std::vector<std::string> list(int index) {
    const std::string stored = text(index);
    if (failed()) return {};
    return parse_string_list(stored);
  }

  bool failed() const { return error_.has_value(); }
  // Only valid after `failed()` is true; it moves the message out, so it is taken once.
  std::string take_error() { return std::move(*error_); }

 private:
  // The column's bytes are checked before they are copied, so no invalid text ever reaches a
  // record.
  std::string checked_utf8(int index) {
    const std::string_view bytes = row_.column_text(index);
    if (!core::is_valid_utf8(bytes)) {
      fail(index, "text is not valid UTF-8");
      return {};
    }
    return std::string(bytes);
  }

  // Each caller checks `failed()` first, so only the first error is written; e.g. "column 10
  // (line_start): expected INTEGER, found TEXT".
  void fail(int index, std::string what) { error_ = fmt::format("column {} ({}): {}", index, row_.column_name(index), what); }

  const Statement& row_;
  std::optional<std::string> error_;
};

}  // namespace

// Dumped with no indent, so the text is a compact array with no spaces, e.g. ["a","b"], the form
// the fast path in `parse_string_list` reads.
std::string json_string_list(const std::vector<std::string>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& item : items) array.push_back(item);
  // Invalid UTF-8 cannot be written as a JSON string; it is replaced rather than refused.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The list of a compact array of strings without escapes, e.g. ["a","b"], which is what the store
// writes for almost every list; none for any other text. The JSON parser reads such a text to
// the same list.
std::optional<std::vector<std::string>> plain_string_list(std::string_view text) {
  // Tracing ["a","b"]: at 1 a quote opens "a", which ends at 3; a comma at 4 leads to "b" at 6,
  // which ends at 7, and at 8 is the closing bracket, so both items return. "[]" returns the empty
  // list at the next check but one.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']' || !core::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string> items;
  size_t at = 1;
  const size_t end = text.size() - 1;
  if (at == end) return items;
  while (true) {
    // Anything other than a quote here, such as a space in [ "a"], leaves the text to the JSON
    // parser.
    if (text[at] != '"') return std::nullopt;
    const size_t start = ++at;
    while (at < end && text[at] != '"') {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '\\' || c < 0x20) return std::nullopt;
      ++at;
    }
    // A string that runs into the closing bracket is unterminated, so the text is not this simple
    // form.
    if (at == end) return std::nullopt;
    items.emplace_back(text.substr(start, at - start));
    ++at;
    if (at == end) return items;
    if (text[at] != ',') return std::nullopt;
    ++at;
  }
}

}  // namespace

std::vector<std::string> parse_string_list(std::string_view text) {
  if (auto plain = plain_string_list(text)) return std::move(*plain);
  // Without exceptions, malformed text parses to a discarded value, which is not an array and so
  // gives the empty list.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return {};
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const nlohmann::json& element : value) {
    // One element that is not a string empties the whole list, e.g. ["a",1] gives none.
    if (!element.is_string()) return {};
    items.push_back(element.get<std::string>());
  }
  return items;
}

// Column indexes follow `kArtifactColumns`; every column is read before the single failure check.
std::expected<Artifact, std::string> artifact_from_row(const Statement& row) {
  RowReader r(row);
  Artifact a;
  a.symbol_name = r.text(0);
  a.qualified_name = r.text(1);
  a.kind = artifact_kind_from_stored(r.text(2));
  a.file_path = r.text(3);
  a.module_path = r.text(4);
  a.signature = r.optional_text(5);
  a.docstring = r.optional_text(6);
  a.feature = r.optional_text(7);
  a.tags = r.list(8);
  a.hash = r.optional_text(9);
  a.line_start = r.integer(10);
  a.line_end = r.integer(11);
  a.http_method = r.optional_text(12);
  a.route_path = r.optional_text(13);
  a.router_prefix = r.optional_text(14);
  a.direct_dependencies = r.list(15);
  a.dependency_chain = r.list(16);
  a.security_dependencies = r.list(17);
  a.request_models = r.list(18);
  a.response_models = r.list(19);
  a.pydantic_fields_summary = r.optional_text(20);
  a.pydantic_validators_summary = r.optional_text(21);
  if (r.failed()) return std::unexpected(r.take_error());
  return a;
}

std::expected<std::optional<EndpointRef>, std::string> endpoint_ref_from_row(const Statement& row) {
  RowReader r(row);
  std::string qualified_name = r.text(0);
  std::string file_path = r.text(1);
  const bool endpoint = artifact_kind_from_stored(r.text(2)) == ArtifactKind::Endpoint;
  // The value is discarded; the column is read only so that a row fails here just where
  // `artifact_from_row` would fail on it.
  r.integer(3);
  if (r.failed()) return std::unexpected(r.take_error());
  // The kind is tested after the failure check, so a malformed row fails even when it is not an
  // endpoint.
  if (!endpoint) return std::nullopt;
  return EndpointRef{std::move(qualified_name), std::move(file_path)};
}

std::expected<ImportEdge, std::string> import_edge_from_row(const Statement& row) {
  RowReader r(row);
  ImportEdge e;
  e.source_file = r.text(0);
  e.target_file = r.text(1);
  e.import_name = r.text(2);
  e.import_type = import_type_from_stored(r.text(3));
  e.line_number = r.integer(4);
  e.alias = r.optional_text(5);
  e.is_wildcard = r.integer32(6) != 0;
  if (r.failed()) return std::unexpected(r.take_error());
  return e;
}

std::expected<CallEdge, std::string> call_edge_from_row(const Statement& row) {
  RowReader r(row);
  CallEdge e;
  e.caller_qualified_name = r.text(0);
  e.callee_qualified_name = r.text(1);
  e.caller_file = r.text(2);
  e.line_number = r.integer(3);
  e.call_type = call_type_from_stored(r.text(4));
  if (r.failed()) return std::unexpected(r.take_error());
  return e;
}

// On any failure the vector built so far is dropped with the early return.
std::expected<std::vector<Artifact>, core::AtlasError> collect_artifacts(Statement& statement, size_t expected_rows) {
  std::vector<Artifact> artifacts;
  artifacts.reserve(expected_rows);
  while (true) {
    auto has_row = statement.step();
    if (!has_row) return std::unexpected(has_row.error().to_atlas("read_row"));
    // A step that succeeds without a row means the statement is done.
    if (!*has_row) return artifacts;
    auto artifact = artifact_from_row(statement);
    if (!artifact) return std::unexpected(core::AtlasError::database("read_row", std::move(artifact.error())));
    artifacts.push_back(std::move(*artifact));
  }
}

}  // namespace tovik::atlas::storage
