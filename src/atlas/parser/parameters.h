// Parameters of a function node with their dependency-injection facts, and whether a function body
// yields (a generator dependency sets up and tears down around its yield).
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "atlas/parser/module_facts.h"
#include "atlas/parser/node_access.h"
#include "atlas/parser/parameter.h"

namespace tovik::atlas::parser {

struct DependencyFacts {
  std::optional<std::string> dependency;
  bool is_dependency = false;
  bool is_background_tasks = false;
  bool is_security = false;
};

struct BodyFacts {
  bool is_body = false;
  std::optional<bool> body_embed;
};

/// Every parameter of a FunctionDef/AsyncFunctionDef: positional-only and positional, *args,
/// keyword-only, **kwargs. Error "Failed to get function args: {}" without an `args` attribute.
Result<std::vector<Parameter>> extract_parameters(PyObject* function, const ModuleFacts& facts);

/// Dependency facts from a parameter's annotation and default (either may be null).
Result<DependencyFacts> analyze_parameter(PyObject* annotation, PyObject* default_value, const ModuleFacts& facts);

/// Request-body marker from a Body(...) default or an Annotated[..., Body(...)] annotation.
Result<BodyFacts> analyze_body_parameter(PyObject* annotation, PyObject* default_value);

/// The bool constant given as embed= to a call; absent otherwise.
Result<std::optional<bool>> body_embed_keyword(PyObject* call);

/// Whether a function body holds a yield, not counting nested functions and classes.
Result<bool> body_contains_yield(PyObject* function);

/// Whether a node holds a yield through its body, orelse, finalbody, value, test, iter and target.
Result<bool> node_contains_yield(PyObject* node);

}  // namespace tovik::atlas::parser
