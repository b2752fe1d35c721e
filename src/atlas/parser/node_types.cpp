// The per-type cache behind node kinds and dump shapes. Types are keyed by object address; the
// cache holds a reference to every type it records, so an address is never reused by another type.
#include "atlas/parser/node_types.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "atlas/parser/node_access.h"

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
  bool dict_reads = false;
  bool shape_known = false;
  bool shape_usable = false;
  DumpShape shape;
};

bool is_dunder(PyObject* key) {
  return PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) >= 2 && PyUnicode_READ_CHAR(key, 0) == '_' &&
         PyUnicode_READ_CHAR(key, 1) == '_';
}

// Whether instance attributes of `type` are plain dict entries: generic getattr, an instance dict,
// and no data descriptor (which would win over the dict) under any name outside "__...__".
bool plain_dict_reads(PyTypeObject* type) {
  if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset == 0 || type->tp_mro == nullptr ||
      !PyTuple_Check(type->tp_mro)) {
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(type->tp_mro, i);
    if (!PyType_Check(base)) return false;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
    if (dict == nullptr) continue;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!is_dunder(key) && Py_TYPE(value)->tp_descr_set != nullptr) return false;
    }
  }
  return true;
}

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
    entries[slot] = new TypeEntry{kind, plain_dict_reads(type)};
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
  PyRef ast = import_ast();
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
    // Interned, a field name is the very object the walkers' interned names are when equal.
    Py_INCREF(field);
    if (PyUnicode_CheckExact(field)) PyUnicode_InternInPlace(&field);
    shape.fields.push_back(DumpField{field, std::string(*field_text), none_by_default});
  }
  shape.fields_interned = std::ranges::all_of(shape.fields, [](const DumpField& field) {
    return PyUnicode_CheckExact(field.name) && PyUnicode_CHECK_INTERNED(field.name) != 0;
  });
  return true;
}

}  // namespace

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

bool reads_from_instance_dict(PyTypeObject* type) {
  size_t slot = 0;
  const TypeEntry* entry = type_cache().find(type, slot);
  return entry != nullptr && entry->dict_reads;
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
    // An interruption of the `ast` import says nothing about the type: it is read again later.
    if (!usable && python_code_interrupted()) return nullptr;
    if (!usable) PyErr_Clear();
    if (!entry->shape_known) {
      entry->shape = std::move(shape);
      entry->shape_usable = usable;
      entry->shape_known = true;
    }
  }
  return entry->shape_usable ? &entry->shape : nullptr;
}

bool may_hold_field(PyObject* node, PyObject* name) { return may_hold_field(dump_shape(node), node, name); }

bool may_hold_field(const DumpShape* shape, PyObject* node, PyObject* name) {
  if (shape == nullptr) return true;
  if (!shape->is_ast) {
    // The constants a parsed tree holds have no fields at all.
    return !(PyUnicode_CheckExact(node) || PyLong_CheckExact(node) || PyBytes_CheckExact(node) ||
             PyFloat_CheckExact(node) || PyComplex_CheckExact(node) || node == Py_None || node == Py_Ellipsis);
  }
  for (const DumpField& field : shape->fields) {
    if (field.name == name) return true;
  }
  if (shape->fields_interned && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name) != 0) return false;
  const std::string_view wanted = str_view(name).value_or(std::string_view());
  for (const DumpField& field : shape->fields) {
    if (field.text == wanted) return true;
  }
  return false;
}

}  // namespace tovik::atlas::parser
