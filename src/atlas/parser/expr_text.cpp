// Expression texts. The walkers call these on nearly every decorator, callee and parameter, so
// they append into one buffer instead of concatenating per level.
#include "atlas/parser/expr_text.h"

#include <fmt/format.h>

namespace tovik::atlas::parser {
namespace {

// Part of the default object repr "<X object at 0x...>"; expr_repr uses it to detect that repr.
constexpr std::string_view kAddressMarker = " object at 0x";
// Every BinOp is joined with this separator, whatever its operator: "A | B" and "a + b" render as
// "A | B" and "a | b".
constexpr std::string_view kOperatorSeparator = " | ";

// Builds text only from chains of Name and Attribute. For an attribute on any other value, only
// the attribute name is kept: "get().Depends" gives "Depends" with is_attribute set.
Result<void> append_dotted(PyObject* node, DottedName& out) {
  // Checked on every level, so a deeply nested chain ends with an error instead of overflowing the
  // native stack.
  if (auto deep = stack_exhausted()) return std::unexpected(std::move(*deep));
  const AttrNames& n = attr_names();
  auto kind = node_kind(node);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == NodeKind::Name) {
    if (auto id = str_view(attr(node, n.id).get())) out.text += *id;
    return {};
  }
  if (*kind != NodeKind::Attribute) return {};
  out.is_attribute = true;
  PyRef attr_name = attr(node, n.attr);
  const std::string_view attr_text = str_view(attr_name.get()).value_or(std::string_view());
  PyRef value = attr(node, n.value);
  if (value) {
    auto value_kind = node_kind(value.get());
    if (!value_kind) return std::unexpected(std::move(value_kind.error()));
    if (*value_kind == NodeKind::Name || *value_kind == NodeKind::Attribute) {
      if (*value_kind == NodeKind::Name) {
        if (auto id = str_view(attr(value.get(), n.id).get())) out.text += *id;
      } else if (auto r = append_dotted(value.get(), out); !r) {
        // Written straight into `out`: an inner Attribute marks it as one, which it already is.
        return r;
      }
      // The dot follows a rendered value and precedes the attribute name: value "a.b" plus
      // attribute "c" gives "a.b.c".
      out.text += '.';
    }
  }
  out.text += attr_text;
  return {};
}

// Declared ahead because append_subscript and append_expr call each other.
Result<void> append_expr(PyObject* node, std::string& out);

// A required child of a BinOp or Subscript: its absence is an error carrying the exception text.
Result<PyRef> required_child(PyObject* node, PyObject* name) {
  auto child = attr_or_error_text(node, name);
  if (!child) return std::unexpected(parse_error(std::move(child.error())));
  return std::move(*child);
}

// A tuple slice renders its elements joined by ", ", e.g. "Dict[str, int]"; any other slice
// renders inside the brackets as a single expression.
Result<void> append_subscript(PyObject* node, std::string& out) {
  const AttrNames& n = attr_names();
  auto value = required_child(node, n.value);
  if (!value) return std::unexpected(std::move(value.error()));
  auto slice = required_child(node, n.slice);
  if (!slice) return std::unexpected(std::move(slice.error()));
  if (auto r = append_expr(value->get(), out); !r) return r;
  out += '[';
  auto slice_kind = node_kind(slice->get());
  if (!slice_kind) return std::unexpected(std::move(slice_kind.error()));
  if (*slice_kind == NodeKind::Tuple) {
    auto elts = required_child(slice->get(), n.elts);
    if (!elts) return std::unexpected(std::move(elts.error()));
    // An elts value that is not a list is an error naming the expected type.
    if (!is_list(elts->get())) return std::unexpected(parse_error(cast_error_text(elts->get(), "list")));
    const Py_ssize_t size = PyList_GET_SIZE(elts->get());
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (i > 0) out += ", ";
      if (auto r = append_expr(PyList_GET_ITEM(elts->get(), i), out); !r) return r;
    }
  } else if (auto r = append_expr(slice->get(), out); !r) {
    return r;
  }
  out += ']';
  return {};
}

// Renders names, string-valued constants, attributes, subscripts and binary operations; any other
// kind, such as a call, appends nothing.
Result<void> append_expr(PyObject* node, std::string& out) {
  const AttrNames& n = attr_names();
  if (auto deep = stack_exhausted()) return std::unexpected(std::move(*deep));
  auto kind = node_kind(node);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case NodeKind::Name:
      if (auto id = str_view(attr(node, n.id).get())) out += *id;
      return {};
    case NodeKind::Constant:
      if (auto text = str_view(attr(node, n.value).get())) out += *text;
      return {};
    case NodeKind::Attribute: {
      PyRef value = attr(node, n.value);
      if (value) {
        const size_t before = out.size();
        if (auto r = append_expr(value.get(), out); !r) return r;
        // The dot is added only if the value produced text, so f().x renders as "x", not ".x".
        if (out.size() != before) out += '.';
      }
      if (auto text = str_view(attr(node, n.attr).get())) out += *text;
      return {};
    }
    case NodeKind::Subscript:
      return append_subscript(node, out);
    case NodeKind::BinOp: {
      auto left = required_child(node, n.left);
      if (!left) return std::unexpected(std::move(left.error()));
      auto right = required_child(node, n.right);
      if (!right) return std::unexpected(std::move(right.error()));
      if (auto r = append_expr(left->get(), out); !r) return r;
      out += kOperatorSeparator;
      return append_expr(right->get(), out);
    }
    default:
      return {};
  }
}

// Asks the interpreter's ast.dump for the text; used only when append_dump meets a value whose
// shape it does not know.
Result<std::string> python_dump(PyObject* node) {
  auto failed = [] {
    // A pending interruption is reported through interruption_set_aside_error rather than as a
    // parse error.
    if (python_code_interrupted()) return std::unexpected(interruption_set_aside_error());
    return std::unexpected(parse_error(fmt::format("Failed to get repr for expression: {}", take_error_text())));
  };
  PyRef module = import_ast();
  if (!module) return failed();
  PyRef dump = PyRef::steal(PyObject_GetAttr(module.get(), attr_names().dump));
  if (!dump) return failed();
  PyRef text = call_one_arg(dump.get(), node);
  if (!text) return failed();
  auto view = str_view(text.get());
  if (!view) {
    return std::unexpected(parse_error(
        fmt::format("Failed to extract string from repr: {}",
                    PyErr_Occurred() ? take_error_text() : cast_error_text(text.get(), "str"))));
  }
  return std::string(*view);
}

Result<void> append_repr(PyObject* value, std::string& out) {
  PyRef repr = PyRef::steal(PyObject_Repr(value));
  if (!repr) {
    return std::unexpected(parse_error(fmt::format("Failed to get repr for expression: {}", take_error_text())));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (data == nullptr) {
    return std::unexpected(parse_error(fmt::format("Failed to extract string from repr: {}", take_error_text())));
  }
  out.append(data, static_cast<size_t>(size));
  return {};
}

// ast.dump(node) with its default arguments, written here to spare an interpreter call per
// parameter: ClassName(field=value, ...) over `_fields`, leaving out missing fields and None in
// fields the class defaults to None; lists as [a, b]; anything else as its repr(). False when a
// type's shape is unknown, and then nothing usable was written.
Result<bool> append_dump(PyObject* value, std::string& out) {
  if (auto deep = stack_exhausted()) return std::unexpected(std::move(*deep));
  if (PyList_Check(value)) {
    out += '[';
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (i > 0) out += ", ";
      auto done = append_dump(PyList_GET_ITEM(value, i), out);
      // A failed or unknown element stops the walk at once and passes that result up; ast_dump
      // then discards the partial buffer.
      if (!done || !*done) return done;
    }
    out += ']';
    return true;
  }
  const DumpShape* shape = dump_shape(value);
  // dump_shape returning null means the type is unknown, and the whole dump falls back to
  // python_dump.
  if (shape == nullptr) return false;
  if (!shape->is_ast) {
    if (auto r = append_repr(value, out); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  out += shape->class_name;
  out += '(';
  bool first = true;
  for (const DumpField& field : shape->fields) {
    PyObject* raw = nullptr;
    // A negative result is a lookup error; a missing field leaves raw null, and the check below
    // skips it.
    if (_PyObject_LookupAttr(value, field.name, &raw) < 0) {
      return std::unexpected(parse_error(fmt::format("Failed to get repr for expression: {}", take_error_text())));
    }
    PyRef child = PyRef::steal(raw);
    // A None field is left out only when its class defaults it to None; otherwise it is written as
    // None through repr.
    if (!child || (child.get() == Py_None && field.none_by_default)) continue;
    if (!first) out += ", ";
    first = false;
    out += field.text;
    out += '=';
    auto done = append_dump(child.get(), out);
    if (!done || !*done) return done;
  }
  out += ')';
  return true;
}

Result<std::string> ast_dump(PyObject* node) {
  std::string out;
  auto done = append_dump(node, out);
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done) return out;
  // Reached only when append_dump met an unknown shape; its partial text is dropped.
  return python_dump(node);
}

}  // namespace

Result<DottedName> dotted_name(PyObject* node) {
  DottedName out;
  if (auto r = append_dotted(node, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

Result<std::string> expr_to_string(PyObject* node) {
  std::string out;
  if (auto r = append_expr(node, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Returns repr() text unless that repr is the default object repr, in which case the ast dump is
// used.
Result<std::string> expr_repr(PyObject* node) {
  // The default object repr always carries the address, so it need not be built to be rejected.
  if (Py_TYPE(node)->tp_repr == PyBaseObject_Type.tp_repr) return ast_dump(node);
  PyRef repr = PyRef::steal(PyObject_Repr(node));
  if (!repr) {
    return std::unexpected(parse_error(fmt::format("Failed to get repr for expression: {}", take_error_text())));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (data == nullptr) {
    return std::unexpected(parse_error(fmt::format("Failed to extract string from repr: {}", take_error_text())));
  }
  std::string_view text(data, static_cast<size_t>(size));
  // A stored text must not carry a memory address: the default repr is replaced by the dump.
  if (text.find(kAddressMarker) != std::string_view::npos) return ast_dump(node);
  return std::string(text);
}

Result<std::optional<std::string>> annotation_repr(PyObject* arg) {
  PyRef annotation = attr(arg, attr_names().annotation);
  // A parameter without an annotation gives an absent text rather than an empty one.
  if (!annotation || annotation.get() == Py_None) return std::optional<std::string>();
  auto text = expr_repr(annotation.get());
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Gathers every Name id and Attribute attr, with an attribute before its value:
// "Optional[models.Item]" gives "Optional", "Item", "models".
Result<void> collect_annotation_names(PyObject* node, std::vector<std::string>& out) {
  if (auto deep = stack_exhausted()) return std::unexpected(std::move(*deep));
  const AttrNames& n = attr_names();
  auto kind = node_kind(node);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto child = [&](PyObject* name) -> Result<void> {
    PyRef value = attr(node, name);
    if (!value || value.get() == Py_None) return {};
    return collect_annotation_names(value.get(), out);
  };
  switch (*kind) {
    case NodeKind::Name:
      if (auto id = str_view(attr(node, n.id).get())) out.emplace_back(*id);
      return {};
    case NodeKind::Attribute:
      if (auto text = str_view(attr(node, n.attr).get())) out.emplace_back(*text);
      return child(n.value);
    case NodeKind::Subscript:
      if (auto r = child(n.value); !r) return r;
      return child(n.slice);
    case NodeKind::Tuple:
    case NodeKind::List: {
      PyRef elts = attr(node, n.elts);
      if (!is_list(elts.get())) return {};
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elts.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(elts.get(), i);
        // None entries in a tuple or list are skipped rather than walked.
        if (item == Py_None) continue;
        if (auto r = collect_annotation_names(item, out); !r) return r;
      }
      return {};
    }
    case NodeKind::BinOp:
      // Both sides of a binary operation are walked, so "A | B" contributes A and then B.
      if (auto r = child(n.left); !r) return r;
      return child(n.right);
    default:
      return {};
  }
}

}  // namespace tovik::atlas::parser
