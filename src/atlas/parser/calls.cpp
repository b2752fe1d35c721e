// The call walk is a fixed syntactic traversal: only the statement and expression children listed
// per kind are entered, so calls in nested functions, lambdas, keyword arguments, comprehension
// iterables and the like are deliberately not reported.
#include "atlas/parser/calls.h"

#include "atlas/parser/expr_text.h"

namespace tovik::atlas::parser {
namespace {

// The node's lineno, or 0 when the node has none or Python cannot convert it to a long; a bad line
// number never stops the walk.
int64_t line_of(PyObject* node) {
  PyRef line = attr(node, attr_names().lineno);
  if (!line) return 0;
  const long value = PyLong_AsLong(line.get());
  // -1 is also a real value of PyLong_AsLong, so only a pending Python error marks failure;
  // clearing it keeps the error from surfacing at the next Python call.
  if (value == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return 0;
  }
  return value;
}

// Walks each statement of the list field `name` (body, orelse, finalbody) in order and stops at
// the first error; a missing or non-list field adds nothing, so an absent orelse is not an error.
Result<void> walk_block(PyObject* node, PyObject* name, const std::string& caller, std::vector<ParsedCall>& calls) {
  PyRef block = attr(node, name);
  if (!is_list(block.get())) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(block.get()); ++i) {
    if (auto r = calls_in_statement(PyList_GET_ITEM(block.get(), i), caller, calls); !r) return r;
  }
  return {};
}

// A field the node may not hold is skipped before it is read, so one field list can be tried on
// several node kinds; the child gets awaited false, so only the direct operand of Await is marked.
Result<void> walk_child(PyObject* node, PyObject* name, const std::string& caller, std::vector<ParsedCall>& calls) {
  if (!may_hold_field(node, name)) return {};
  PyRef child = attr(node, name);
  if (!child) return {};
  return calls_in_expression(child.get(), caller, false, calls);
}

// Same as walk_child for list fields such as elts, args, values and comparators; elements are
// walked in order and the first error ends the walk.
Result<void> walk_children(PyObject* node, PyObject* name, const std::string& caller, std::vector<ParsedCall>& calls) {
  if (!may_hold_field(node, name)) return {};
  PyRef list = attr(node, name);
  if (!is_list(list.get())) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    if (auto r = calls_in_expression(PyList_GET_ITEM(list.get(), i), caller, false, calls); !r) return r;
  }
  return {};
}

// The call is recorded before its arguments, giving pre-order: for f(g(x)) the list holds f, then
// g. A callee with empty dotted text is not recorded, but its positional arguments are still
// walked; an error from dotted_name aborts.
Result<void> walk_call(PyObject* call, const std::string& caller, bool awaited, std::vector<ParsedCall>& calls) {
  const AttrNames& n = attr_names();
  if (PyRef func = attr(call, n.func)) {
    auto callee = dotted_name(func.get());
    if (!callee) return std::unexpected(std::move(callee.error()));
    if (!callee->text.empty()) {
      calls.push_back(ParsedCall{caller, std::move(callee->text), line_of(call), awaited, callee->is_attribute});
    }
  }
  // Positional arguments only: keyword arguments and the called expression are not entered.
  return walk_children(call, n.args, caller, calls);
}

}  // namespace

// Builds the caller name of a nested definition, e.g. scope "Outer.Inner" and name "run" give
// "Outer.Inner.run"; the reserve covers the exact joined length.
std::string nested_scope(const std::string& scope, const std::string& name) {
  if (scope.empty()) return name;
  std::string out;
  out.reserve(scope.size() + 1 + name.size());
  out += scope;
  out += '.';
  out += name;
  return out;
}

// A None child, such as the value of an AnnAssign without one, ends the branch normally; the stack
// check comes before any recursion so very deep expressions end in an error instead of exhausting
// the native stack.
Result<void> calls_in_expression(PyObject* expression, const std::string& caller, bool awaited,
                                 std::vector<ParsedCall>& calls) {
  const AttrNames& n = attr_names();
  if (expression == Py_None) return {};
  if (auto deep = stack_exhausted()) return std::unexpected(std::move(*deep));
  auto kind = node_kind(expression);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case NodeKind::Call:
      return walk_call(expression, caller, awaited, calls);
    // The awaited flag reaches only the awaited node itself: `await f()` records f as awaited, but
    // in `await (f() + g())` the BinOp hands its children false through walk_child.
    case NodeKind::Await: {
      PyRef value = attr(expression, n.value);
      if (!value) return {};
      return calls_in_expression(value.get(), caller, true, calls);
    }
    case NodeKind::Set:
    case NodeKind::List:
    case NodeKind::Tuple:
      return walk_children(expression, n.elts, caller, calls);
    case NodeKind::Dict:
      // Only dict values are walked; calls in keys are not reported.
      return walk_children(expression, n.values, caller, calls);
    case NodeKind::IfExp:
      if (auto r = walk_child(expression, n.test, caller, calls); !r) return r;
      if (auto r = walk_child(expression, n.body, caller, calls); !r) return r;
      return walk_child(expression, n.orelse, caller, calls);
    // One field list covers four kinds, each holding only some of these fields: a Compare yields
    // left then comparators, a BoolOp its values, a UnaryOp its operand.
    case NodeKind::BinOp:
    case NodeKind::BoolOp:
    case NodeKind::UnaryOp:
    case NodeKind::Compare:
      if (auto r = walk_child(expression, n.left, caller, calls); !r) return r;
      if (auto r = walk_child(expression, n.right, caller, calls); !r) return r;
      if (auto r = walk_child(expression, n.operand, caller, calls); !r) return r;
      if (auto r = walk_children(expression, n.values, caller, calls); !r) return r;
      return walk_children(expression, n.comparators, caller, calls);
    // Only the produced element is walked; the generators' iterables and conditions are not
    // entered.
    case NodeKind::ListComp:
    case NodeKind::SetComp:
    case NodeKind::GeneratorExp:
      return walk_child(expression, n.elt, caller, calls);
    case NodeKind::DictComp:
      if (auto r = walk_child(expression, n.key, caller, calls); !r) return r;
      return walk_child(expression, n.value, caller, calls);
    // Only the object part is walked: `a().b` records a, and a subscript's index is not entered.
    case NodeKind::Attribute:
    case NodeKind::Subscript:
      return walk_child(expression, n.value, caller, calls);
    // Any other kind, such as Name, Constant or Lambda, adds nothing.
    default:
      return {};
  }
}

Result<void> calls_in_statement(PyObject* statement, const std::string& caller, std::vector<ParsedCall>& calls) {
  const AttrNames& n = attr_names();
  auto kind = node_kind(statement);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    // Only the value is walked; an Assign's targets are not, so `x[f()] = g()` records only g.
    case NodeKind::Expr:
    case NodeKind::Assign:
    case NodeKind::AnnAssign:
    case NodeKind::Return:
      return walk_child(statement, n.value, caller, calls);
    case NodeKind::Raise:
      return walk_child(statement, n.exc, caller, calls);
    case NodeKind::If:
    case NodeKind::While:
      if (auto r = walk_child(statement, n.test, caller, calls); !r) return r;
      if (auto r = walk_block(statement, n.body, caller, calls); !r) return r;
      return walk_block(statement, n.orelse, caller, calls);
    // The loop target and the loop's orelse block are not entered.
    case NodeKind::For:
    case NodeKind::AsyncFor:
      if (auto r = walk_child(statement, n.iter, caller, calls); !r) return r;
      return walk_block(statement, n.body, caller, calls);
    case NodeKind::With:
    // Each item's context_expr is walked, not its optional_vars, then the body.
    case NodeKind::AsyncWith: {
      PyRef items = attr(statement, n.items);
      if (is_list(items.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
          if (auto r = walk_child(PyList_GET_ITEM(items.get(), i), n.context_expr, caller, calls); !r) return r;
        }
      }
      return walk_block(statement, n.body, caller, calls);
    }
    // Body, orelse and finalbody come before the handlers, so calls in an except block are listed
    // after those in finally; a handler's exception type is not walked, only its body.
    case NodeKind::Try:
    case NodeKind::TryStar: {
      for (PyObject* block : {n.body, n.orelse, n.finalbody}) {
        if (auto r = walk_block(statement, block, caller, calls); !r) return r;
      }
      PyRef handlers = attr(statement, n.handlers);
      if (!is_list(handlers.get())) return {};
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
        if (auto r = walk_block(PyList_GET_ITEM(handlers.get(), i), n.body, caller, calls); !r) return r;
      }
      return {};
    }
    // Nested function and class definitions land here, so their calls are never attributed to the
    // enclosing function.
    default:
      return {};
  }
}

// Only a class passes its body back here as a new scope, so a method of a nested class gets the
// caller "Outer.Inner.method"; a function body goes to calls_in_statement, which skips nested
// definitions.
Result<void> walk_call_scopes(PyObject* statement, const std::string& scope, std::vector<ParsedCall>& calls) {
  const AttrNames& n = attr_names();
  auto kind = node_kind(statement);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const bool is_class = *kind == NodeKind::ClassDef;
  if (!is_class && *kind != NodeKind::FunctionDef && *kind != NodeKind::AsyncFunctionDef) return {};

  const std::string inner = nested_scope(scope, optional_str_attr(statement, n.name).value_or(std::string()));
  PyRef body = attr(statement, n.body);
  if (!is_list(body.get())) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    PyObject* child = PyList_GET_ITEM(body.get(), i);
    // Statements directly in a class body that are not definitions, such as `x = f()`, come back
    // here and add nothing.
    auto r = is_class ? walk_call_scopes(child, inner, calls) : calls_in_statement(child, inner, calls);
    if (!r) return r;
  }
  return {};
}

}  // namespace tovik::atlas::parser
