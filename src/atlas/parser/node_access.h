// Reading the interpreter's `ast` node objects: attribute lookups that do not raise for a missing
// attribute, conversions to text and integers, and the text of a Python exception. Every function
// here needs the interpreter lock held by the caller.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/parser/node_types.h"
#include "atlas/parser/result.h"
#include "atlas/pyhost/py_ref.h"

namespace tovik::atlas::parser {

using pyhost::PyRef;

/// New reference to the interpreter's `ast` module, or null with the exception set. The import
/// may run Python code, so it goes through `pyhost::call_into_interpreter`.
PyRef import_ast();

/// `callable(arg)` as a new reference, or null with the exception set; through
/// `pyhost::call_into_interpreter`, since it runs Python code.
PyRef call_one_arg(PyObject* callable, PyObject* arg);

/// Interned attribute names, created once per process. Borrowed references that are never dropped.
struct AttrNames {
  PyObject* annotation;
  PyObject* arg;
  PyObject* args;
  PyObject* asname;
  PyObject* attr;
  PyObject* bases;
  PyObject* body;
  PyObject* comparators;
  PyObject* context_expr;
  PyObject* decorator_list;
  PyObject* defaults;
  PyObject* dump;
  PyObject* elt;
  PyObject* elts;
  PyObject* end_lineno;
  PyObject* exc;
  PyObject* finalbody;
  PyObject* func;
  PyObject* handlers;
  PyObject* id;
  PyObject* items;
  PyObject* iter;
  PyObject* key;
  PyObject* keywords;
  PyObject* kw_defaults;
  PyObject* kwarg;
  PyObject* kwonlyargs;
  PyObject* left;
  PyObject* level;
  PyObject* lineno;
  PyObject* module;
  PyObject* name;
  PyObject* names;
  PyObject* operand;
  PyObject* orelse;
  PyObject* parse;
  PyObject* posonlyargs;
  PyObject* right;
  PyObject* slice;
  PyObject* target;
  PyObject* targets;
  PyObject* test;
  PyObject* value;
  PyObject* values;
  PyObject* vararg;
};

/// The interned names; the first call creates them.
const AttrNames& attr_names();

/// Takes the pending exception and renders it as "<type qualname>: <str()>". An exception that
/// `interruption_pending` names is set aside for the parse to end with (see `restore_interruption`).
std::string take_error_text();

/// True when the pending exception is one that parsing a text raises: SyntaxError (and its
/// subclasses), ValueError, RecursionError, MemoryError or OverflowError. Only these, out of the
/// Python code the parser runs (importing `ast`, `ast.parse`, `ast.dump`), fail the one file.
bool parse_failure_pending();

/// True when a pending exception is one the parser must not swallow: anything but a parse
/// failure, or the TypeError and AttributeError that reading a node of an unexpected shape
/// raises. KeyboardInterrupt is one, and so is whatever a signal handler raised.
bool interruption_pending();

/// For a pending exception that Python code the parser ran has raised: unless it is a parse
/// failure, sets it aside like `take_error_text` does and returns true (the caller then ends its
/// step with `interruption_set_aside_error`).
bool python_code_interrupted();

/// Whether an exception has been set aside during the parse under way on this thread. While one
/// is, no exception is pending: the walkers wind down without losing it to a cleared error.
bool interruption_set_aside();

/// The error a step returns once an exception has been set aside: ParseError, empty path,
/// "Interrupted by <type qualname>: <str()>" (see `kInterruptedPrefix`).
core::AtlasError interruption_set_aside_error();

/// Makes the exception set aside pending again, for the caller of the parse to re-raise, and
/// returns `interruption_set_aside_error`. Every entry of the parser calls it before returning.
core::AtlasError restore_interruption();

/// New reference to `node.name`, or null when it is missing or its lookup fails; leaves no
/// exception behind and creates none for a missing attribute.
PyRef attr(PyObject* node, PyObject* name);

/// New reference to `node.name`, or the text of the exception that reading it raises.
std::expected<PyRef, std::string> attr_or_error_text(PyObject* node, PyObject* name);

/// New reference to the module's `body`; a failed read is the error "Failed to get AST body: {}".
Result<PyRef> module_body(PyObject* module);

/// UTF-8 view of a Python str, valid while the object lives; absent for anything else.
std::optional<std::string_view> str_view(PyObject* value);

/// True for a Python list (the only sequence the walkers iterate).
inline bool is_list(PyObject* value) { return value != nullptr && PyList_Check(value); }

/// A `node.name` that is a str, as text; absent on any failure (the error is dropped).
std::optional<std::string> optional_str_attr(PyObject* node, PyObject* name);

/// `node.name` as text. Errors "Failed to get attribute '{}': {}", "Failed to extract string
/// from '{}': {}" (None and non-str values included).
Result<std::string> get_str_attr(PyObject* node, PyObject* name);

/// `node.name` as a C long. Errors "Failed to get attribute '{}': {}", "Failed to extract int from
/// '{}': {}".
Result<int64_t> get_int_attr(PyObject* node, PyObject* name);

/// The `id` of a node as text, absent on any failure. Takes over `node` and releases it.
std::optional<std::string> name_id(PyRef node);

/// The text of a failed cast of `value` to `wanted`, as the readers put it into messages:
/// "TypeError: 'NoneType' object cannot be cast as 'str'".
std::string cast_error_text(PyObject* value, std::string_view wanted);

/// Message of the error a walker returns when the tree is nested deeper than the calling thread's
/// stack can follow.
inline constexpr std::string_view kTreeTooDeepMessage =
    "RecursionError: maximum recursion depth exceeded while walking the syntax tree";

/// The error to return from a recursive walker when the thread's stack is nearly used up, else
/// nothing. Expression chains (a + b + ..., a.b.c...) nest as deep as the interpreter's recursion
/// limit lets `ast.parse` build them, which a raised limit puts beyond any fixed C stack.
std::optional<core::AtlasError> stack_exhausted();

/// The text of an ast.Constant node holding a Python str; absent for any other node or value.
/// Only the node-kind read can fail.
Result<std::optional<std::string>> constant_str(PyObject* node);

}  // namespace tovik::atlas::parser
