// The line rules: "import a, b as c" gives a and b; "from x.y import z" gives x.y; a statement
// continued inside brackets is read only as far as its first line holds it, and anything not
// starting with those keywords and a plain space is ignored. A line may hold several statements
// separated by ";": each is looked at in turn, so "import json; import pickle" reports both
// modules. A line that ends in a backslash outside a comment is first joined to the next one, as
// Python joins them, so that a name continued there is read whole.
#include "firewall/python_imports.h"

#include <algorithm>

#include "core/unicode_text.h"

namespace tovik::firewall {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

/// A string literal that stands open: its quote character (0 for none) and whether it opened
/// with three of them.
struct OpenString {
  char quote = 0;
  bool triple = false;
};

bool three_quotes_at(std::string_view text, size_t i, char quote) {
  return i + 2 < text.size() && text[i] == quote && text[i + 1] == quote && text[i + 2] == quote;
}

/// Opens the string literal whose quote is at `text[i]`; returns where its text starts.
size_t open_string(std::string_view text, size_t i, OpenString& open) {
  open.quote = text[i];
  open.triple = three_quotes_at(text, i, open.quote);
  return i + (open.triple ? 3 : 1);
}

/// Reads the text of the open string `open` from `i` on. Returns the index just past its closing
/// quotes, leaving `open` closed, or npos when the line ends first. A backslash escapes the
/// character after it; when that is the line break itself, `*escapes_line_break` is set (the
/// literal, and the line, go on below).
size_t read_string(std::string_view text, size_t i, OpenString& open, bool* escapes_line_break = nullptr) {
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size() && escapes_line_break != nullptr) *escapes_line_break = true;
      i += 2;
      continue;
    }
    if (c == open.quote && (!open.triple || three_quotes_at(text, i, c))) {
      i += open.triple ? 3 : 1;
      open = {};
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

/// Whether the physical `line` goes on in the next one: it ends in a backslash outside a comment,
/// in code or inside a string literal (where Python continues the literal). `open` is the string
/// standing open where the line starts (from a line joined to this one) and, when the line goes
/// on, where it ends.
bool continues_below(std::string_view line, OpenString& open) {
  size_t i = 0;
  if (open.quote != 0) {
    bool escaped = false;
    i = read_string(line, i, open, &escaped);
    if (i == std::string_view::npos) return escaped;
  }
  while (i < line.size()) {
    const char c = line[i];
    if (c == '#') return false;
    if (c == '\\' && i + 1 == line.size()) return true;
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    bool escaped = false;
    i = read_string(line, open_string(line, i, open), open, &escaped);
    if (i == std::string_view::npos) return escaped;
  }
  return false;
}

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
    OpenString open;
    i = read_string(text, open_string(text, i, open), open);
    if (i == std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

/// The numbers of the physical lines a logical line was joined from: where each line after the
/// first starts in the joined text.
struct LineNumbers {
  uint32_t first = 0;
  std::vector<size_t> joins;

  uint32_t at(size_t offset) const {
    return first + static_cast<uint32_t>(std::upper_bound(joins.begin(), joins.end(), offset) - joins.begin());
  }
};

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

// Each statement is numbered by the physical line it starts on.
void scan_line(std::string_view line, const LineNumbers& numbers, std::vector<PythonImport>& out) {
  std::string_view rest = line;
  while (true) {
    const std::string_view statement = core::trim_white_space(rest);
    if (statement.empty() || statement.front() == '#') return;
    size_t end;
    if (statement.starts_with("import ") || statement.starts_with("from ")) {
      // An import holds no string literal, so its first ";" or "#" ends it.
      end = statement.find_first_of(";#");
      const uint32_t number = numbers.at(static_cast<size_t>(statement.data() - line.data()));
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
  // The logical line being joined from physical lines that end in a backslash, and the string
  // literal standing open at the end of the last of them.
  std::string joined;
  LineNumbers numbers;
  OpenString open;
  bool joining = false;
  uint32_t number = 0;
  while (!source.empty()) {
    const size_t end = source.find('\n');
    std::string_view line = source.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    source.remove_prefix(end == std::string_view::npos ? source.size() : end + 1);
    ++number;
    if (!joining) numbers = LineNumbers{number, {}};
    if (line.ends_with('\\') && continues_below(line, open)) {
      if (joining) numbers.joins.push_back(joined.size());
      else joined.clear();
      joined.append(line.substr(0, line.size() - 1));
      joining = true;
      continue;
    }
    open = {};
    if (!joining) {
      scan_line(line, numbers, imports);
      continue;
    }
    numbers.joins.push_back(joined.size());
    joined.append(line);
    scan_line(joined, numbers, imports);
    joining = false;
  }
  // A backslash on the last line joins it to nothing.
  if (joining) scan_line(joined, numbers, imports);
  return imports;
}

}  // namespace tovik::firewall
