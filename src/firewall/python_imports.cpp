// The line rules: "import a, b as c" gives a and b; "from x.y import z" gives x.y; anything after
// the first line of a statement, and anything not starting with those keywords and a plain
// space, is ignored.
#include "firewall/python_imports.h"

#include "core/unicode_text.h"

namespace tovik::firewall {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void scan_line(std::string_view line, uint32_t number, std::vector<PythonImport>& out) {
  const std::string_view trimmed = core::trim_white_space(line);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == '"' || trimmed.front() == '\'') return;
  if (trimmed.starts_with("import ")) {
    std::string_view rest = core::trim_white_space(trimmed.substr(7));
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
  if (trimmed.starts_with("from ")) {
    const std::string_view rest = core::trim_white_space(trimmed.substr(5));
    const size_t at = rest.find(" import ");
    if (at == std::string_view::npos) return;
    out.push_back(PythonImport{std::string(core::trim_white_space(rest.substr(0, at))), number});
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
