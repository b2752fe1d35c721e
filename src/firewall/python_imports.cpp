// The line rules: "import a, b as c" gives a and b; "from x.y import z" gives x.y; anything after
// the first line of a statement, and anything not starting with those keywords and a plain
// space, is ignored. A line may hold several statements separated by ";": each is looked at in
// turn, so "import json; import pickle" reports both modules.
#include "firewall/python_imports.h"

#include <algorithm>

#include "core/unicode_text.h"

namespace tovik::firewall {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where a statement that is not an import ends: the first ";" outside a string literal. A "#"
// outside a string starts a comment that runs to the end of the line, as does a string that is
// not closed on this line (a triple-quoted one going on below); both give npos.
size_t other_statement_end(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ';') return i;
    if (c == '#') return std::string_view::npos;
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    const std::string_view triple(text.data() + i, std::min<size_t>(3, text.size() - i));
    const bool is_triple = triple.size() == 3 && triple[1] == c && triple[2] == c;
    i += is_triple ? 3 : 1;
    bool closed = false;
    while (i < text.size()) {
      if (text[i] == '\\') {
        i += 2;
        continue;
      }
      if (text[i] == c && (!is_triple || text.substr(i, 3) == triple)) {
        i += is_triple ? 3 : 1;
        closed = true;
        break;
      }
      ++i;
    }
    if (!closed) return std::string_view::npos;
  }
  return std::string_view::npos;
}

// Records the modules of one import statement, already cut at its end and trimmed.
void scan_import(std::string_view statement, uint32_t number, std::vector<PythonImport>& out) {
  if (statement.starts_with("import ")) {
    std::string_view rest = core::trim_white_space(statement.substr(7));
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view piece = core::trim_white_space(rest.substr(0, comma));
      if (const size_t as = piece.find(" as "); as != std::string_view::npos) piece = core::trim_white_space(piece.substr(0, as));
      if (!piece.empty()) out.push_back(PythonImport{std::string(piece), number});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return;
  }
  if (statement.starts_with("from ")) {
    const std::string_view rest = core::trim_white_space(statement.substr(5));
    const size_t at = rest.find(" import ");
    if (at != std::string_view::npos) {
      out.push_back(PythonImport{std::string(core::trim_white_space(rest.substr(0, at))), number});
    }
  }
}

void scan_line(std::string_view line, uint32_t number, std::vector<PythonImport>& out) {
  std::string_view rest = line;
  while (true) {
    const std::string_view statement = core::trim_white_space(rest);
    if (statement.empty() || statement.front() == '#') return;
    size_t end;
    if (statement.starts_with("import ") || statement.starts_with("from ")) {
      // An import holds no string literal, so its first ";" or "#" ends it.
      end = statement.find_first_of(";#");
      scan_import(core::trim_white_space(statement.substr(0, end)), number, out);
      if (end != std::string_view::npos && statement[end] == '#') return;
    } else {
      end = other_statement_end(statement);
    }
    if (end == std::string_view::npos) return;
    rest = statement.substr(end + 1);
  }
}

}  // namespace

std::vector<PythonImport> extract_python_imports(std::string_view source) {
  if (source.starts_with(kByteOrderMark)) source.remove_prefix(kByteOrderMark.size());
  std::vector<PythonImport> imports;
  uint32_t number = 0;
  while (!source.empty()) {
    const size_t end = source.find('\n');
    std::string_view line = source.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    source.remove_prefix(end == std::string_view::npos ? source.size() : end + 1);
    scan_line(line, ++number, imports);
  }
  return imports;
}

}  // namespace tovik::firewall
