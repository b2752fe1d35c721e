// Texts of expression nodes: the dotted path of a callee or decorator, the written form of a type
// expression, the interpreter's text of a node, and the names an annotation mentions.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "atlas/parser/node_access.h"

namespace tovik::atlas::parser {

struct DottedName {
  /// "a.b.c" for a.b.c, "bar" for foo().bar, empty for x[0].
  std::string text;
  /// The expression is an attribute access.
  bool is_attribute = false;
};

/// The dotted path of a Name or Attribute chain.
Result<DottedName> dotted_name(PyObject* node);

/// A type expression as written, from names, string constants, attributes, subscripts and binary
/// operators (any operator reads " | "); every other node renders as empty text.
Result<std::string> expr_to_string(PyObject* node);

/// The interpreter's repr() of a node; where that is the default object repr carrying a memory
/// address, `ast.dump(node)` instead, e.g. "Name(id='get_db', ctx=Load())".
Result<std::string> expr_repr(PyObject* node);

/// `expr_repr` of an ast.arg node's annotation; absent when it has none.
Result<std::optional<std::string>> annotation_repr(PyObject* arg);

/// Appends the names an annotation mentions, depth first: Optional[models.User] gives Optional,
/// User, models.
Result<void> collect_annotation_names(PyObject* node, std::vector<std::string>& out);

}  // namespace tovik::atlas::parser
