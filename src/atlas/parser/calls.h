// Call extraction: the call sites inside function and method bodies, each named by its enclosing
// classes and function (Outer.Inner.method) and by the dotted text of what is called.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "atlas/parser/node_access.h"
#include "atlas/parser/parsed_call.h"

namespace tovik::atlas::parser {

/// Walks one module-level statement: classes extend the scope, functions hand their body
/// statements to `calls_in_statement` with the scope as caller. `scope` is empty at module level.
Result<void> walk_call_scopes(PyObject* statement, const std::string& scope, std::vector<ParsedCall>& calls);

/// Appends the calls of one statement of a function body, in pre-order.
Result<void> calls_in_statement(PyObject* statement, const std::string& caller, std::vector<ParsedCall>& calls);

/// Appends the calls of one expression; `awaited` marks a call that is the direct operand of await.
Result<void> calls_in_expression(PyObject* expression, const std::string& caller, bool awaited,
                                 std::vector<ParsedCall>& calls);

/// "Outer" + "." + "Inner", or the name alone at the top.
std::string nested_scope(const std::string& scope, const std::string& name);

}  // namespace tovik::atlas::parser
