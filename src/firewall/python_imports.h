// Finding the imports of a Python file with a plain line scanner: no parsing, no interpreter.
// Only statements that begin (after trimming) with "import " or with "from " and hold " import "
// count, so imports inside functions and try blocks are seen; the lines of a statement continued
// inside brackets are not. A line that ends in a backslash outside a comment (in code, or inside
// a string literal, triple-quoted ones begun lines earlier included) is joined to the next first,
// as Python joins them, the break standing for a blank between the two. A statement ends at the
// end of its (joined) line, at a ";" (the next statement follows on the same line) or at a
// comment; an import holds no string literal, so its first "#" starts the comment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::firewall {

struct PythonImport {
  /// The module as written, e.g. "os.path", ".models" or ".".
  std::string module;
  /// 1-based number of the line the statement starts on.
  uint32_t line = 0;
};

/// The imported modules of `source` in order of appearance. A leading UTF-8 byte order mark is
/// dropped first, so an import on the first line is still seen.
std::vector<PythonImport> extract_python_imports(std::string_view source);

}  // namespace tovik::firewall
