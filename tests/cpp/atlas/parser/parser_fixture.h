// Helpers for the parser tests: Python snippets written to a temporary directory and parsed, and
// single expressions or statements turned into ast nodes for the node readers. The interpreter is
// embedded once for the test binary and the test thread holds its lock throughout.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>

#include "atlas/parser/definition.h"
#include "atlas/parser/parser.h"
#include "atlas/pyhost/py_ref.h"
#include "support/temp_tree.h"

namespace tovik::atlas::parser::testing {

using pyhost::PyRef;

using SnippetDir = test_support::TempTree;

/// Parses `source` with a fresh parser. A pending Python exception afterwards fails the test.
inline std::expected<ParseResult, core::AtlasError> try_parse_source(std::string_view source) {
  SnippetDir dir;
  auto parser = PythonAstParser::create();
  EXPECT_TRUE(parser.has_value());
  auto result = parser->parse_file(dir.write("snippet.py", source));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  return result;
}

/// Parses `source`, failing the test when the parse fails.
inline ParseResult parse_source(std::string_view source) {
  auto result = try_parse_source(source);
  if (!result) {
    ADD_FAILURE() << result.error().to_string();
    return {};
  }
  return std::move(*result);
}

/// Runs Python statements in __main__; fails the test when they raise.
inline void run_python(std::string_view code) {
  if (PyRun_SimpleString(std::string(code).c_str()) != 0) ADD_FAILURE() << "Python code failed: " << code;
}

/// A node of `ast.parse(source)`: the body's first statement, or with `mode` "eval" the
/// expression. New reference; null (and a test failure) when the source does not parse.
inline PyRef parse_node(std::string_view source, std::string_view mode = "exec") {
  PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));
  const std::string text(source);
  PyRef tree = PyRef::steal(PyObject_CallMethod(ast.get(), "parse", "sss", text.c_str(), "<test>", std::string(mode).c_str()));
  if (!tree) {
    PyErr_Print();
    ADD_FAILURE() << "does not parse: " << source;
    return {};
  }
  if (mode == "eval") return PyRef::steal(PyObject_GetAttrString(tree.get(), "body"));
  PyRef body = PyRef::steal(PyObject_GetAttrString(tree.get(), "body"));
  return PyRef::borrow(PyList_GetItem(body.get(), 0));
}

/// The expression node of `source`.
inline PyRef expression(std::string_view source) { return parse_node(source, "eval"); }

/// The definition named `name`; null when there is none.
inline const Definition* find_definition(const ParseResult& result, std::string_view name) {
  auto found = std::ranges::find(result.definitions, name, &Definition::name);
  return found == result.definitions.end() ? nullptr : &*found;
}

}  // namespace tovik::atlas::parser::testing
