// Import and call edges of one parsed file. Imports are resolved against the scan's module map
// (module path to relative file) so that an edge points at the project file it names; modules
// outside the project get a path-shaped target ("os" gives "os.py").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/scan/artifact_builder.h"
#include "atlas/records/call_edge.h"
#include "atlas/records/import_edge.h"
#include "atlas/parser/parse_result.h"

namespace tovik::atlas::scan {

/// Module path ("app.api.users") to the relative path text of its file ("app/api/users.py").
using ModuleMap = std::unordered_map<std::string, std::string>;

/// The module map of a project's files (in walk order). Each file is known by its module path and
/// also by the names it is imported under: without the leading "src." for a file under a top-level
/// "src/" folder that holds no "__init__.py" (a "src/" package is imported as src), and by the
/// package's dotted path for a package's "__init__.py". Those extra names
/// never take a name from a file's own module path; otherwise a later file replaces an earlier one.
ModuleMap build_module_map(std::span<const FileKeys> files);

/// The absolute module an import names from a file with module path `module_path`:
/// `from ..core import x` in app.api.users resolves to "app.core".
std::string resolve_import_module(std::string_view module_path, const parser::ParsedImport& import);

/// Appends the edges of `imports` (one per imported name, or one for the module) to `out`.
void append_import_edges(const FileKeys& file, const std::vector<parser::ParsedImport>& imports,
                         const ModuleMap& modules, std::vector<ImportEdge>& out);

/// Appends one edge per call site; the caller is qualified by the file's module path.
void append_call_edges(const FileKeys& file, const std::vector<parser::ParsedCall>& calls,
                       std::vector<CallEdge>& out);

}  // namespace tovik::atlas::scan
