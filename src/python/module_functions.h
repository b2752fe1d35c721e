// The module's own functions: `version()`, `init_logging(level=None)` and
// `compute_file_hash(file_path)`, as method definitions that module initialisation turns into
// built-in functions bound to the module.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>

namespace tovik::py {

/// The module version, also its `__version__`.
inline constexpr std::string_view kModuleVersion = "0.1.3";

/// The definitions in the order they join the module: version, init_logging, compute_file_hash.
std::span<PyMethodDef> module_function_defs();

}  // namespace tovik::py
