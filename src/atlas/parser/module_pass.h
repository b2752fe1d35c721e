// The module-level pass: gathers the module's FastAPI facts (router prefixes through include_router
// mounts, Annotated dependency aliases, OAuth2 schemes), builds its definitions, then fills the
// request models of its route handlers from the pydantic models the same module defines.
#pragma once

#include <Python.h>

#include <vector>

#include "atlas/parser/definition.h"
#include "atlas/parser/module_facts.h"
#include "atlas/parser/node_access.h"

namespace tovik::atlas::parser {

/// The facts of the module's top-level statements. Error "Failed to get AST body: {}".
Result<ModuleFacts> gather_module_facts(PyObject* module);

/// Every definition of the module, in walk order. Error "Failed to get AST body: {}".
Result<std::vector<Definition>> extract_definitions(PyObject* module);

}  // namespace tovik::atlas::parser
