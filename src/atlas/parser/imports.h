// Top-level imports of a module: one record per alias of `import a, b`, one per `from m import ...`.
// Imports inside functions, classes and if/try/with blocks are not reported.
#pragma once

#include <Python.h>

#include <vector>

#include "atlas/parser/node_access.h"
#include "atlas/parser/parsed_import.h"

namespace tovik::atlas::parser {

/// Error "Failed to get AST body: {}" when the module has no body.
Result<std::vector<ParsedImport>> extract_imports(PyObject* module);

}  // namespace tovik::atlas::parser
