// What the parser knows about the type of a node object: its kind, from the class name, and how
// `ast.dump` prints it. Both are worked out once per type object and cached for the process, so a
// walk pays one table probe per node. Needs the interpreter lock held by the caller.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "atlas/parser/result.h"

namespace tovik::atlas::parser {

/// Node classes the walkers tell apart, by class name; everything else is `Other`.
enum class NodeKind : uint8_t {
  Other,
  Module,
  FunctionDef,
  AsyncFunctionDef,
  ClassDef,
  Assign,
  AnnAssign,
  Expr,
  Return,
  Raise,
  If,
  While,
  For,
  AsyncFor,
  With,
  AsyncWith,
  Try,
  TryStar,
  Import,
  ImportFrom,
  Call,
  Await,
  Set,
  List,
  Tuple,
  Dict,
  IfExp,
  BinOp,
  BoolOp,
  UnaryOp,
  Compare,
  ListComp,
  SetComp,
  GeneratorExp,
  DictComp,
  Attribute,
  Subscript,
  Name,
  Constant,
  Yield,
  YieldFrom,
};

/// One field of an AST class as `ast.dump` prints it.
struct DumpField {
  PyObject* name;  // owned by the type cache for the life of the process
  std::string text;
  /// The class defaults the field to None, so a None value is left out of the dump.
  bool none_by_default = false;
};

/// How `ast.dump` prints instances of one type.
struct DumpShape {
  /// Instances are AST nodes; anything else prints as its repr().
  bool is_ast = false;
  std::string class_name;
  std::vector<DumpField> fields;
  /// Every field name is an interned str, so an interned name matches a field only by identity.
  bool fields_interned = false;
};

/// The dump shape of the node's type, worked out once per type; null when the type's `_fields`
/// or defaults cannot be read (the caller then leaves the work to `ast.dump` itself). Assumes
/// the `ast` classes are not redefined while the process runs.
const DumpShape* dump_shape(PyObject* node);

/// False only when `node.name` is bound to be missing: the node is an AST node and `name` is not
/// one of its class's `_fields`, or the node is a str, int, float, complex, bytes, None or
/// Ellipsis constant. Lets a walk skip lookups that cannot find anything.
bool may_hold_field(PyObject* node, PyObject* name);

/// `may_hold_field` for a node whose `dump_shape` the caller already has, so a walk asking about
/// several fields of one node probes the type cache once.
bool may_hold_field(const DumpShape* shape, PyObject* node, PyObject* name);

/// True when the type is already cached and reading a name that does not start with "__" from an
/// instance's own dict gives what getattr gives: attribute reads are the type's plain generic
/// ones and no class on its MRO binds such a name to a data descriptor. Makes no interpreter call.
bool reads_from_instance_dict(PyTypeObject* type);

/// The node's kind from its class name. Cached per type object, so the name is read once per type.
Result<NodeKind> node_kind(PyObject* node);

/// The node's class name, e.g. "FunctionDef". Error "Failed to get node type: {}".
Result<std::string> node_type(PyObject* node);

}  // namespace tovik::atlas::parser
