// Reading the `calls` table: the sorted read through the call-row rules, and the unsorted visit of
// the raw rows that a fast in-memory load builds on. The visit checks the same rules (three texts,
// an integer and a text, all texts valid UTF-8) and gives up on the first row that breaks them, so
// errors and their texts always come from the sorted read.
#include <string>

#include "atlas/storage/repository.h"
#include "atlas/storage/rows.h"
#include "core/text.h"

namespace tovik::atlas::storage {
std::expected<std::vector<CallEdge>, core::AtlasError> Repository::load_call_edges() {
  auto stmt = connection_.prepare(
      "SELECT caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type FROM calls "
      "ORDER BY caller_qualified_name, line_number");
  if (!stmt) return std::unexpected(stmt.error().to_atlas("prepare"));
  std::vector<CallEdge> edges;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().to_atlas("read_row"));
    if (!*row) break;
    auto edge = call_edge_from_row(*stmt);
    if (!edge) return std::unexpected(core::AtlasError::database("read_row", std::move(edge.error())));
    edges.push_back(std::move(*edge));
  }
  return edges;
}

bool Repository::visit_call_rows(const std::function<void(const CallRowView&)>& visit) {
  auto stmt = connection_.prepare(
      "SELECT caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type FROM calls "
      "ORDER BY id");
  if (!stmt) return false;
  // The texts of the previous row: table order gives runs of equal callers and files, whose texts
  // are checked once per run.
  std::array<std::string, 3> last;
  std::array<bool, 3> have_last{};
  // Call-type texts are few: each is read into its type once.
  std::string last_call_type;
  bool have_call_type = false;
  CallRowView view;
  while (true) {
    auto row = stmt->step();
    if (!row) return false;
    if (!*row) return true;
    for (int column = 0; column < 3; ++column) {
      if (stmt->column_type(column) != ColumnType::Text) return false;
      const std::string_view text = stmt->column_text(column);
      view.texts[column] = text;
      view.repeated[column] = have_last[column] && last[column] == text;
      if (view.repeated[column]) continue;
      if (!core::is_valid_utf8(text)) return false;
      last[column].assign(text);
      have_last[column] = true;
    }
    if (stmt->column_type(3) != ColumnType::Integer || stmt->column_type(4) != ColumnType::Text) return false;
    const std::string_view call_type = stmt->column_text(4);
    if (!have_call_type || call_type != last_call_type) {
      if (!core::is_valid_utf8(call_type)) return false;
      view.call_type = call_type_from_stored(call_type);
      last_call_type.assign(call_type);
      have_call_type = true;
    }
    view.line_number = stmt->column_int64(3);
    visit(view);
  }
}

}  // namespace tovik::atlas::storage
