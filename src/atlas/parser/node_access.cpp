// Node readers over the interpreter's C API. Node kinds are cached by type object so a walk asks for
// a class name once per node type, not once per node; attribute names are interned once, and the
// non-raising lookup keeps a missing attribute from costing an AttributeError.
#include "atlas/parser/node_access.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tovik::atlas::parser {
namespace {

constexpr std::pair<std::string_view, NodeKind> kKindNames[] = {
    {"AnnAssign", NodeKind::AnnAssign},
    {"Assign", NodeKind::Assign},
    {"AsyncFor", NodeKind::AsyncFor},
    {"AsyncFunctionDef", NodeKind::AsyncFunctionDef},
    {"AsyncWith", NodeKind::AsyncWith},
    {"Attribute", NodeKind::Attribute},
    {"Await", NodeKind::Await},
    {"BinOp", NodeKind::BinOp},
    {"BoolOp", NodeKind::BoolOp},
    {"Call", NodeKind::Call},
    {"ClassDef", NodeKind::ClassDef},
    {"Compare", NodeKind::Compare},
    {"Constant", NodeKind::Constant},
    {"Dict", NodeKind::Dict},
    {"DictComp", NodeKind::DictComp},
    {"Expr", NodeKind::Expr},
    {"For", NodeKind::For},
    {"FunctionDef", NodeKind::FunctionDef},
    {"GeneratorExp", NodeKind::GeneratorExp},
    {"If", NodeKind::If},
    {"IfExp", NodeKind::IfExp},
    {"Import", NodeKind::Import},
    {"ImportFrom", NodeKind::ImportFrom},
    {"List", NodeKind::List},
    {"ListComp", NodeKind::ListComp},
    {"Module", NodeKind::Module},
    {"Name", NodeKind::Name},
    {"Raise", NodeKind::Raise},
    {"Return", NodeKind::Return},
    {"Set", NodeKind::Set},
    {"SetComp", NodeKind::SetComp},
    {"Subscript", NodeKind::Subscript},
    {"Try", NodeKind::Try},
    {"TryStar", NodeKind::TryStar},
    {"Tuple", NodeKind::Tuple},
    {"UnaryOp", NodeKind::UnaryOp},
    {"While", NodeKind::While},
    {"With", NodeKind::With},
    {"Yield", NodeKind::Yield},
    {"YieldFrom", NodeKind::YieldFrom},
};

NodeKind kind_from_name(std::string_view name) {
  for (const auto& [text, kind] : kKindNames) {
    if (text == name) return kind;
  }
  return NodeKind::Other;
}

// What is known about one type object: its node kind and, once a dump needed it, its dump shape.
struct TypeEntry {
  NodeKind kind = NodeKind::Other;
  bool shape_known = false;
  bool shape_usable = false;
  DumpShape shape;
};

// Open-addressed map from type object to its entry. Cached types are kept alive by a reference the
// table owns for the life of the process, so an address can never be reused by another type.
// Only touched with the interpreter lock held.
struct TypeCache {
  static constexpr size_t kSlots = 1024;
  std::array<PyTypeObject*, kSlots> types{};
  std::array<TypeEntry*, kSlots> entries{};
  size_t used = 0;

  static size_t slot_of(PyTypeObject* type) {
    auto bits = reinterpret_cast<uintptr_t>(type);
    return static_cast<size_t>((bits >> 4) ^ (bits >> 14)) & (kSlots - 1);
  }

  // The cached entry, or nullptr with `slot` set to where the type would go.
  TypeEntry* find(PyTypeObject* type, size_t& slot) const {
    for (size_t i = slot_of(type);; i = (i + 1) & (kSlots - 1)) {
      if (types[i] == type) return entries[i];
      if (types[i] == nullptr) {
        slot = i;
        return nullptr;
      }
    }
  }

  // Null when the table is full: the caller then works the answer out each time.
  TypeEntry* insert(size_t slot, PyTypeObject* type, NodeKind kind) {
    // Keep at least half the table free so probes stay short and always end.
    if (used >= kSlots / 2) return nullptr;
    Py_INCREF(type);
    types[slot] = type;
    entries[slot] = new TypeEntry{kind};
    ++used;
    return entries[slot];
  }
};

TypeCache& type_cache() {
  static TypeCache* cache = new TypeCache();
  return *cache;
}

// Reads how ast.dump prints the type: is it an AST class, its name, and per field of `_fields`
// whether the class defaults it to None (such a field is left out when it holds None).
bool read_dump_shape(PyTypeObject* type, DumpShape& shape) {
  PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));
  PyRef base = ast ? PyRef::steal(PyObject_GetAttrString(ast.get(), "AST")) : PyRef();
  if (!base || !PyType_Check(base.get())) return false;
  shape.is_ast = PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base.get())) != 0;
  if (!shape.is_ast) return true;
  PyRef name = PyRef::steal(PyType_GetName(type));
  auto name_text = str_view(name.get());
  if (!name_text) return false;
  shape.class_name = std::string(*name_text);
  PyRef fields = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "_fields"));
  if (!fields || !PyTuple_Check(fields.get())) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
    PyObject* field = PyTuple_GET_ITEM(fields.get(), i);
    auto field_text = str_view(field);
    if (!field_text) return false;
    PyObject* default_value = nullptr;
    if (_PyObject_LookupAttr(reinterpret_cast<PyObject*>(type), field, &default_value) < 0) return false;
    const bool none_by_default = default_value == Py_None;
    Py_XDECREF(default_value);
    Py_INCREF(field);
    shape.fields.push_back(DumpField{field, std::string(*field_text), none_by_default});
  }
  return true;
}

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) PyErr_Clear();
  return s;
}

std::string type_qualname(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (name) {
    if (auto text = str_view(name.get())) return std::string(*text);
  }
  PyErr_Clear();
  return Py_TYPE(obj)->tp_name;
}

}  // namespace

core::AtlasError parse_error(std::string message) {
  return core::atlas_errors::ParseError{{}, std::move(message)};
}

const AttrNames& attr_names() {
  static const AttrNames* names = new AttrNames{
      .annotation = intern("annotation"),
      .arg = intern("arg"),
      .args = intern("args"),
      .asname = intern("asname"),
      .attr = intern("attr"),
      .bases = intern("bases"),
      .body = intern("body"),
      .comparators = intern("comparators"),
      .context_expr = intern("context_expr"),
      .decorator_list = intern("decorator_list"),
      .defaults = intern("defaults"),
      .dump = intern("dump"),
      .elt = intern("elt"),
      .elts = intern("elts"),
      .end_lineno = intern("end_lineno"),
      .exc = intern("exc"),
      .finalbody = intern("finalbody"),
      .func = intern("func"),
      .handlers = intern("handlers"),
      .id = intern("id"),
      .items = intern("items"),
      .iter = intern("iter"),
      .key = intern("key"),
      .keywords = intern("keywords"),
      .kw_defaults = intern("kw_defaults"),
      .kwarg = intern("kwarg"),
      .kwonlyargs = intern("kwonlyargs"),
      .left = intern("left"),
      .level = intern("level"),
      .lineno = intern("lineno"),
      .module = intern("module"),
      .name = intern("name"),
      .names = intern("names"),
      .operand = intern("operand"),
      .orelse = intern("orelse"),
      .parse = intern("parse"),
      .posonlyargs = intern("posonlyargs"),
      .right = intern("right"),
      .slice = intern("slice"),
      .target = intern("target"),
      .targets = intern("targets"),
      .test = intern("test"),
      .value = intern("value"),
      .values = intern("values"),
      .vararg = intern("vararg"),
  };
  return *names;
}

Result<std::string> node_type(PyObject* node) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(node)));
  if (!name) return std::unexpected(parse_error(fmt::format("Failed to get node type: {}", take_error_text())));
  auto text = str_view(name.get());
  if (!text) return std::unexpected(parse_error(fmt::format("Failed to get node type: {}", take_error_text())));
  return std::string(*text);
}

Result<NodeKind> node_kind(PyObject* node) {
  TypeCache& cache = type_cache();
  PyTypeObject* type = Py_TYPE(node);
  size_t slot = 0;
  if (const TypeEntry* entry = cache.find(type, slot)) return entry->kind;
  auto name = node_type(node);
  if (!name) return std::unexpected(std::move(name.error()));
  const NodeKind kind = kind_from_name(*name);
  cache.insert(slot, type, kind);
  return kind;
}

const DumpShape* dump_shape(PyObject* node) {
  TypeCache& cache = type_cache();
  PyTypeObject* type = Py_TYPE(node);
  size_t slot = 0;
  TypeEntry* entry = cache.find(type, slot);
  if (entry == nullptr) {
    auto kind = node_kind(node);
    if (!kind) {
      PyErr_Clear();
      return nullptr;
    }
    entry = cache.find(type, slot);
    if (entry == nullptr) return nullptr;
  }
  if (!entry->shape_known) {
    // Built aside and stored whole: reading it may run interpreter code, and so let another
    // thread fill the same entry in between.
    DumpShape shape;
    const bool usable = read_dump_shape(type, shape);
    if (!usable) PyErr_Clear();
    if (!entry->shape_known) {
      entry->shape = std::move(shape);
      entry->shape_usable = usable;
      entry->shape_known = true;
    }
  }
  return entry->shape_usable ? &entry->shape : nullptr;
}

bool may_hold_field(PyObject* node, PyObject* name) {
  const DumpShape* shape = dump_shape(node);
  if (shape == nullptr) return true;
  if (!shape->is_ast) {
    // The constants a parsed tree holds have no fields at all.
    return !(PyUnicode_CheckExact(node) || PyLong_CheckExact(node) || PyBytes_CheckExact(node) ||
             PyFloat_CheckExact(node) || PyComplex_CheckExact(node) || node == Py_None || node == Py_Ellipsis);
  }
  for (const DumpField& field : shape->fields) {
    if (field.name == name) return true;
  }
  const std::string_view wanted = str_view(name).value_or(std::string_view());
  for (const DumpField& field : shape->fields) {
    if (field.text == wanted) return true;
  }
  return false;
}

bool interruption_pending() {
  return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
}

std::string take_error_text() {
  if (PyErr_Occurred() == nullptr) return "<no exception set>";
  const bool keep = interruption_pending();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  if (value != nullptr) {
    text = type_qualname(value);
    PyRef str = PyRef::steal(PyObject_Str(value));
    std::optional<std::string_view> view = str ? str_view(str.get()) : std::nullopt;
    if (view) {
      text += ": ";
      text += *view;
    } else {
      PyErr_Clear();
      text += ": <exception str() failed>";
    }
  }
  if (keep) {
    PyErr_Restore(type, value, traceback);
  } else {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  return text;
}

PyRef attr(PyObject* node, PyObject* name) {
  PyObject* out = nullptr;
  if (_PyObject_LookupAttr(node, name, &out) < 0) PyErr_Clear();
  return PyRef::steal(out);
}

std::expected<PyRef, std::string> attr_or_error_text(PyObject* node, PyObject* name) {
  PyObject* out = nullptr;
  const int found = _PyObject_LookupAttr(node, name, &out);
  if (found > 0) return PyRef::steal(out);
  if (found == 0) {
    // Missing: only now is the AttributeError worth creating, for its text.
    PyRef again = PyRef::steal(PyObject_GetAttr(node, name));
    if (again) return again;
  }
  return std::unexpected(take_error_text());
}

std::optional<std::string_view> str_view(PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

std::optional<std::string> optional_str_attr(PyObject* node, PyObject* name) {
  PyRef value = attr(node, name);
  if (auto text = str_view(value.get())) return std::string(*text);
  return std::nullopt;
}

std::string cast_error_text(PyObject* value, std::string_view wanted) {
  return fmt::format("TypeError: '{}' object cannot be cast as '{}'", Py_TYPE(value)->tp_name, wanted);
}

namespace {
std::string_view name_text(PyObject* name) { return str_view(name).value_or(std::string_view("?")); }
}  // namespace

Result<std::string> get_str_attr(PyObject* node, PyObject* name) {
  auto value = attr_or_error_text(node, name);
  if (!value) {
    return std::unexpected(parse_error(fmt::format("Failed to get attribute '{}': {}", name_text(name), value.error())));
  }
  PyObject* obj = value->get();
  if (!PyUnicode_Check(obj)) {
    return std::unexpected(
        parse_error(fmt::format("Failed to extract string from '{}': {}", name_text(name), cast_error_text(obj, "str"))));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    return std::unexpected(
        parse_error(fmt::format("Failed to extract string from '{}': {}", name_text(name), take_error_text())));
  }
  return std::string(data, static_cast<size_t>(size));
}

Result<int64_t> get_int_attr(PyObject* node, PyObject* name) {
  auto value = attr_or_error_text(node, name);
  if (!value) {
    return std::unexpected(parse_error(fmt::format("Failed to get attribute '{}': {}", name_text(name), value.error())));
  }
  const long number = PyLong_AsLong(value->get());
  if (number == -1 && PyErr_Occurred() != nullptr) {
    return std::unexpected(
        parse_error(fmt::format("Failed to extract int from '{}': {}", name_text(name), take_error_text())));
  }
  return static_cast<int64_t>(number);
}

std::optional<std::string> name_id(PyRef node) {
  if (!node) return std::nullopt;
  return optional_str_attr(node.get(), attr_names().id);
}

Result<std::optional<std::string>> constant_str(PyObject* node) {
  auto kind = node_kind(node);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != NodeKind::Constant) return std::optional<std::string>();
  return optional_str_attr(node, attr_names().value);
}

}  // namespace tovik::atlas::parser
