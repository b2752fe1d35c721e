// Definitions of one module: module-level functions, classes with their methods and nested
// classes (flattened, class before its members), and upper-case module constants.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "atlas/parser/definition.h"
#include "atlas/parser/module_facts.h"
#include "atlas/parser/node_access.h"

namespace tovik::atlas::parser {

/// Appends the definitions one statement introduces. `class_path` names the enclosing classes
/// ("Outer.Inner") and is empty at module level; a statement in a class body has in_class set.
Result<void> collect_definitions(PyObject* statement, std::vector<Definition>& out, bool in_class,
                                 const std::string& class_path, const ModuleFacts& facts);

/// The record of a FunctionDef or AsyncFunctionDef.
Result<Definition> build_function_definition(PyObject* function, bool in_class, bool is_async,
                                             const std::string& class_path, const ModuleFacts& facts);

/// The trimmed docstring of a class or function; absent when the body does not open with a
/// string constant.
Result<std::optional<std::string>> extract_docstring(PyObject* node);

/// The name after "router_" in the first tag of at least 7 characters that begins so.
std::optional<std::string> router_name_from_tags(std::span<const std::string> tags);

}  // namespace tovik::atlas::parser
