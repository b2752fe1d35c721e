// The line rules: "import a, b as c" gives a and b; "from x.y import z" gives x.y; a statement
// continued inside brackets is read only as far as its first line holds it, and anything not
// starting with those keywords and a plain space is ignored. A line may hold several statements
// separated by ";": each is looked at in turn, so "import json; import pickle" reports both
// modules. Physical lines are joined where Python joins them: at a backslash that ends a line
// outside every comment, whether in code or inside a string literal (which then goes on below).
// Which string stands open where a line starts is carried from line to line, triple-quoted
// strings begun lines earlier included, so a quote or backslash inside one is never taken for
// code; whether a line begins an import is still decided by the line itself.
#include "firewall/python_imports.h"

#include <algorithm>
#include <cstring>
#include <span>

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

/// Where the first `c` of `text` at or after `from` is; the text's size when there is none.
size_t find_byte(std::string_view text, char c, size_t from) {
  const void* hit = from < text.size() ? std::memchr(text.data() + from, c, text.size() - from) : nullptr;
  return hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
}

/// The next backslash of one line, remembered between the string literals read from it: a line of
/// many short literals would otherwise be searched to its end once per literal. While one line is
/// read the positions asked for only grow, so each byte is searched about once. Every text asked
/// about must lie in the same line.
class NextBackslash {
 public:
  /// Where the first backslash of `text` at or after `from` is; the text's size when there is none.
  size_t in(std::string_view text, size_t from) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* at = begin + std::min(from, text.size());
    if (found_ != nullptr && from_ <= at && at <= found_) {
      // Nothing lies in [from_, found_); found_ is a backslash unless the search reached end_.
      if (found_ < end_ || end <= end_) return static_cast<size_t>(std::min(found_, end) - begin);
      at = end_;
    } else {
      from_ = at;
    }
    const void* hit = at < end ? std::memchr(at, '\\', static_cast<size_t>(end - at)) : nullptr;
    found_ = hit != nullptr ? static_cast<const char*>(hit) : end;
    end_ = end;
    return static_cast<size_t>(found_ - begin);
  }

 private:
  const char* from_ = nullptr;
  const char* found_ = nullptr;
  const char* end_ = nullptr;
};

/// Reads the text of the open string `open` from `i` on. Returns the index just past its closing
/// quotes, leaving `open` closed, or npos when the line ends first. A backslash escapes the
/// character after it; when that is the line break itself, `*escapes_line_break` is set (the
/// literal, and the line, go on below). The lines of a docstring are read here whole, so the next
/// quote is looked for with memchr, and again only once passed; the next backslash is the line's
/// own `backslashes`.
size_t read_string(std::string_view text, size_t i, OpenString& open, NextBackslash& backslashes,
                   bool* escapes_line_break = nullptr) {
  size_t quote = find_byte(text, open.quote, i);
  while (i < text.size()) {
    if (quote < i) quote = find_byte(text, open.quote, i);
    const size_t backslash = backslashes.in(text, i);
    if (backslash < quote) {
      if (backslash + 1 == text.size() && escapes_line_break != nullptr) *escapes_line_break = true;
      i = backslash + 2;
      continue;
    }
    if (quote == text.size()) break;
    if (!open.triple || three_quotes_at(text, quote, open.quote)) {
      i = quote + (open.triple ? 3 : 1);
      open = {};
      return i;
    }
    i = quote + 1;
  }
  return std::string_view::npos;
}

/// Whether `line` holds three like quotes in a row. Every line of a file is asked, most of them
/// holding few quotes or none, so only the quotes memchr finds are looked at.
bool holds_triple_quote(std::string_view line) {
  for (const char quote : {'"', '\''}) {
    for (size_t at = find_byte(line, quote, 0); at + 2 < line.size(); at = find_byte(line, quote, at + 1)) {
      if (three_quotes_at(line, at, quote)) return true;
    }
  }
  return false;
}

/// Follows the physical `line` from the string `open` standing open where it starts, leaving in
/// `open` the one standing open where it ends. Returns whether the line is joined to the next: it
/// ends in a backslash outside a comment, in code or inside a string. A triple-quoted string left
/// open goes on below by itself; a single-quoted one that does not end in a backslash ends with
/// its line (Python refuses it).
bool joins_next_line(std::string_view line, OpenString& open) {
  // From code, only a triple quote or a final backslash can leave anything open.
  if (open.quote == 0 && !line.ends_with('\\') && !holds_triple_quote(line)) return false;
  size_t i = 0;
  NextBackslash backslashes;
  while (true) {
    if (open.quote != 0) {
      bool escaped = false;
      i = read_string(line, i, open, backslashes, &escaped);
      if (i == std::string_view::npos) {
        if (!escaped && !open.triple) open = {};
        return escaped;
      }
      continue;
    }
    // Code up to the next comment or quote; a backslash counts only as the line's last byte.
    while (i < line.size() && line[i] != '#' && line[i] != '"' && line[i] != '\'') ++i;
    if (i == line.size()) return line.ends_with('\\');
    if (line[i] == '#') return false;
    i = open_string(line, i, open);
  }
}

// Where a statement that is not an import ends: the first ";" outside a string literal, starting
// with the string `open` stands open. A "#" outside a string starts a comment that runs to the
// end of the line, as does a string that is not closed on this line (a triple-quoted one going
// on below); both give npos. `backslashes` is the one of the line `text` lies in.
size_t other_statement_end(std::string_view text, OpenString open, NextBackslash& backslashes) {
  size_t i = 0;
  if (open.quote != 0) i = read_string(text, 0, open, backslashes);
  while (i < text.size()) {
    const char c = text[i];
    if (c == ';') return i;
    if (c == '#') return std::string_view::npos;
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    i = read_string(text, open_string(text, i, open), open, backslashes);
  }
  return std::string_view::npos;
}

/// Where one physical line of a joined logical line starts, and what stands across the break.
struct Join {
  /// The line's first byte in the joined text.
  size_t offset = 0;
  /// The string literal standing open across the break; none for a break in code.
  OpenString open;
  /// The break follows the ":" of a compound statement's header ("if x: \" above "import y"):
  /// a statement may start after it, as after a ";".
  bool after_header = false;
};

/// A logical line: one physical line, or several joined.
struct LogicalLine {
  std::string_view text;
  uint32_t first = 0;
  std::span<const Join> joins;
  /// The string standing open where the first line starts, so that a statement after the string
  /// closes on this line is read (`"""; import pickle` below `s = """`).
  OpenString open;

  uint32_t number_at(size_t offset) const {
    const auto after = std::upper_bound(joins.begin(), joins.end(), offset,
                                        [](size_t at, const Join& join) { return at < join.offset; });
    return first + static_cast<uint32_t>(after - joins.begin());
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

/// Finds, for positions that only grow, the first join after the position that `Accepts` takes:
/// it only moves forward, so a line's joins are passed once however many statements it holds.
template <bool (*Accepts)(const Join&)>
class NextJoin {
 public:
  explicit NextJoin(std::span<const Join> joins) : joins_(joins) {}
  const Join* after(size_t start) {
    while (next_ < joins_.size() && (joins_[next_].offset <= start || !Accepts(joins_[next_]))) ++next_;
    return next_ < joins_.size() ? &joins_[next_] : nullptr;
  }

 private:
  std::span<const Join> joins_;
  size_t next_ = 0;
};

bool any_join(const Join&) { return true; }
bool join_after_header(const Join& join) { return join.after_header; }
bool join_inside_string(const Join& join) { return join.open.quote != 0; }

// The statements of `line`, one after another. Each is numbered by the physical line it starts
// on, and ends at a ";" outside strings or at a join after a header. A statement is an import when
// it begins with the keyword, even inside a string (the line reader's rule); but Python reads no
// import there, so its names are read no further than its own physical line (a join must not
// lengthen them), and where it ends is found as for any other statement: from the string standing
// open where it starts.
// With `starts`, the offset in the line of the statement each import was read from is appended
// to it beside the import.
void scan_line(const LogicalLine& line, std::vector<PythonImport>& out, std::vector<size_t>* starts = nullptr) {
  // Every statement's text runs to the line's end, so the line's trailing blanks are dropped
  // here once rather than trimmed again from each of its statements.
  const std::string_view trimmed = core::trim_white_space(line.text);
  const std::string_view text = line.text.substr(0, static_cast<size_t>(trimmed.data() - line.text.data()) + trimmed.size());
  size_t at = 0;
  OpenString open = line.open;
  NextJoin<any_join> next_any(line.joins);
  NextJoin<join_after_header> next_header(line.joins);
  NextJoin<join_inside_string> next_in_string(line.joins);
  NextBackslash backslashes;
  while (at < text.size()) {
    const std::string_view statement = core::trim_white_space(text.substr(at));
    if (statement.empty() || (statement.front() == '#' && open.quote == 0)) return;
    const auto start = static_cast<size_t>(statement.data() - line.text.data());
    const bool in_string = open.quote != 0;
    const Join* header = line.joins.empty() ? nullptr : next_header.after(start);
    const std::string_view bounded = statement.substr(0, header != nullptr ? header->offset - start : statement.size());
    const Join* resume = header;
    size_t end = std::string_view::npos;
    const bool is_import = statement.starts_with("import ") || statement.starts_with("from ");
    if (is_import) {
      // A join inside a string cannot fall within an import (nor can any join, when it starts
      // inside a string); its names stop there.
      const Join* cut = line.joins.empty() ? nullptr : in_string ? next_any.after(start) : next_in_string.after(start);
      const std::string_view names = bounded.substr(0, cut != nullptr ? cut->offset - start : bounded.size());
      // An import holds no string literal, so its first ";" or "#" ends it.
      end = names.find_first_of(";#");
      scan_import(core::trim_white_space(names.substr(0, end)), line.number_at(start), out);
      if (starts != nullptr) starts->resize(out.size(), start);
      if (end != std::string_view::npos && names[end] == '#') end = std::string_view::npos;
      if (end == std::string_view::npos && names.size() < bounded.size() && !in_string) resume = cut;
    }
    if (!is_import || in_string) end = other_statement_end(bounded, open, backslashes);
    if (end != std::string_view::npos) {
      at = start + end + 1;
      open = {};
    } else if (resume != nullptr) {
      at = resume->offset;
      open = resume->open;
    } else {
      return;
    }
  }
}

// One physical line that starts inside a multi-line string, read two ways, their imports merged
// in the order of the statements they come from: from code, as the line reader has always read a
// line by itself (so a docstring line "x = 1; import os" reports os), and from the string standing
// open, so that a statement after the string closes on the line is read (`"""; import pickle`
// below `s = """`). A statement both readings start at is the same statement, reported once. A
// line without the string's quote (most lines of a docstring) cannot close it, and read from the
// string gives nothing the reading from code does not: it is read from code alone.
void scan_line_in_string(std::string_view line, uint32_t number, OpenString open, std::vector<PythonImport>& out) {
  if (find_byte(line, open.quote, 0) == line.size()) {
    scan_line(LogicalLine{line, number, {}, {}}, out);
    return;
  }
  std::vector<PythonImport> as_code;
  std::vector<PythonImport> as_string;
  std::vector<size_t> code_starts;
  std::vector<size_t> string_starts;
  scan_line(LogicalLine{line, number, {}, {}}, as_code, &code_starts);
  scan_line(LogicalLine{line, number, {}, open}, as_string, &string_starts);
  size_t i = 0;
  size_t j = 0;
  while (i < as_code.size() || j < as_string.size()) {
    const bool from_code = j == as_string.size() || (i < as_code.size() && code_starts[i] <= string_starts[j]);
    const size_t start = from_code ? code_starts[i] : string_starts[j];
    if (from_code) {
      for (; i < as_code.size() && code_starts[i] == start; ++i) out.push_back(std::move(as_code[i]));
    } else {
      for (; j < as_string.size() && string_starts[j] == start; ++j) out.push_back(std::move(as_string[j]));
    }
    while (j < as_string.size() && string_starts[j] == start) ++j;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

/// A byte of a name: ASCII letters, digits and "_", and every byte of a non-ASCII character.
bool is_name_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || u == '_' || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
}

std::string_view leading_word(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && is_name_byte(text[n])) ++n;
  return text.substr(0, n);
}

std::string_view trailing_word(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && is_name_byte(text[n - 1])) --n;
  return text.substr(n);
}

/// Whether a break in code between `left` and `right` (blanks around it removed) lies inside a
/// dotted name ("os." above "path", "a" above ".b", "." above ".c"): those pieces are one name.
/// The keywords next to a relative module's dots are no part of it ("from" above ".x", "." above
/// "import y").
bool inside_dotted_name(std::string_view left, std::string_view right) {
  const bool left_dot = left.ends_with('.');
  const bool right_dot = right.starts_with('.');
  if (left_dot && right_dot) return true;
  if (left_dot) {
    const std::string_view word = leading_word(right);
    return !word.empty() && word != "import";
  }
  if (right_dot) {
    const std::string_view word = trailing_word(left);
    return !word.empty() && word != "from" && word != "import";
  }
  return false;
}

/// Builds a logical line from physical lines that end in a backslash. The break separates tokens
/// as Python's does: it becomes one blank, so "import\" above "pickle" reads "import pickle" and
/// "x = ''\" above "'#'" does not make a triple quote. In code the blanks around the break go
/// with it, and a dotted name broken at a dot is put back together whole.
class Joiner {
 public:
  void start(std::string_view piece, uint32_t number, OpenString open) {
    text_.assign(piece);
    first_ = number;
    open_ = open;
    joins_.clear();
  }

  /// Appends the next physical line; `across` is the string standing open across the break.
  void append(std::string_view piece, OpenString across) {
    Join join{.open = across};
    if (across.quote != 0) {
      text_.push_back(' ');
    } else {
      while (!text_.empty() && is_blank(text_.back())) text_.pop_back();
      while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
      join.after_header = text_.ends_with(':');
      if (!inside_dotted_name(text_, piece)) text_.push_back(' ');
    }
    join.offset = text_.size();
    joins_.push_back(join);
    text_.append(piece);
  }

  LogicalLine line() const { return LogicalLine{text_, first_, joins_, open_}; }

 private:
  std::string text_;
  uint32_t first_ = 0;
  OpenString open_;
  std::vector<Join> joins_;
};

}  // namespace

std::vector<PythonImport> extract_python_imports(std::string_view source) {
  if (source.starts_with(kByteOrderMark)) source.remove_prefix(kByteOrderMark.size());
  std::vector<PythonImport> imports;
  Joiner joiner;
  bool joining = false;
  // The string literal standing open where the current physical line starts.
  OpenString open;
  uint32_t number = 0;
  while (!source.empty()) {
    const size_t end = source.find('\n');
    std::string_view line = source.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    source.remove_prefix(end == std::string_view::npos ? source.size() : end + 1);
    ++number;
    const OpenString at_start = open;
    const bool joins = joins_next_line(line, open);
    const std::string_view piece = joins ? line.substr(0, line.size() - 1) : line;
    if (joining) {
      joiner.append(piece, at_start);
    } else if (joins) {
      joiner.start(piece, number, at_start);
    } else {
      if (at_start.quote != 0) {
        scan_line_in_string(line, number, at_start, imports);
      } else {
        scan_line(LogicalLine{line, number, {}, {}}, imports);
      }
      continue;
    }
    joining = joins;
    if (!joins) scan_line(joiner.line(), imports);
  }
  // A backslash on the last line joins it to nothing.
  if (joining) scan_line(joiner.line(), imports);
  return imports;
}

}  // namespace tovik::firewall
