// Node readers over the interpreter's C API. Attribute names are interned once, and the non-raising
// lookup keeps a missing attribute from costing an AttributeError.
#include "atlas/parser/node_access.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "atlas/parser/parser.h"
#include "atlas/pyhost/interpreter_lock.h"

namespace tovik::atlas::parser {
namespace {

// If interning fails, the exception is cleared and the AttrNames field holds null.
PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) PyErr_Clear();
  return s;
}

// The type's qualified name is used when it can be read as text. Otherwise the error is cleared
// and the type's tp_name is used.
std::string type_qualname(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (name) {
    if (auto text = str_view(name.get())) return std::string(*text);
  }
  PyErr_Clear();
  return Py_TYPE(obj)->tp_name;
}

// The lowest stack address a walker may reach on this thread: the stack's end plus a reserve for
// the interpreter calls made at the deepest level. Zero when the bounds are unknown.
uintptr_t stack_floor() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (!known) return 0;
  // The reserve is a quarter of the stack, capped at 1 MiB. An 8 MiB stack reserves 1 MiB, and a 2
  // MiB thread stack reserves 512 KiB.
  const size_t reserve = std::min<size_t>(size / 4, size_t{1} << 20);
  return reinterpret_cast<uintptr_t>(low) + reserve;
}

}  // namespace

PyRef import_ast() {
  return PyRef::steal(pyhost::call_into_interpreter([] { return PyImport_ImportModule("ast"); }));
}

PyRef call_one_arg(PyObject* callable, PyObject* arg) {
  return PyRef::steal(pyhost::call_into_interpreter([=] { return PyObject_CallOneArg(callable, arg); }));
}

std::optional<core::AtlasError> stack_exhausted() {
  // The floor is computed once per thread, on its first call. A floor of 0 means the bounds are
  // unknown, every frame address is at or above it, and the check never fires. The check relies on
  // the stack growing downward, so a frame below the floor means little stack is left.
  thread_local const uintptr_t floor = stack_floor();
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= floor) return std::nullopt;
  return parse_error(std::string(kTreeTooDeepMessage));
}

core::AtlasError parse_error(std::string message) {
  return core::atlas_errors::ParseError{{}, std::move(message)};
}

const AttrNames& attr_names() {
  // The object is never deleted, so its references stay valid for the rest of the process. Static
  // local initialisation creates it only once.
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

namespace {

bool pending_matches_any(std::initializer_list<PyObject*> types) {
  for (PyObject* type : types) {
    // PyErr_ExceptionMatches also accepts subclasses, so an IndentationError matches SyntaxError.
    if (PyErr_ExceptionMatches(type)) return true;
  }
  return false;
}

// "<type qualname>: <str()>" of a fetched and normalised exception.
std::string exception_text(PyObject* value) {
  if (value == nullptr) return {};
  std::string text = type_qualname(value);
  PyRef str = PyRef::steal(PyObject_Str(value));
  std::optional<std::string_view> view = str ? str_view(str.get()) : std::nullopt;
  if (view) {
    text += ": ";
    text += *view;
  } else {
    PyErr_Clear();
    // If str() itself fails, that second error is cleared and the text says so instead of failing.
    text += ": <exception str() failed>";
  }
  return text;
}

// The exception that ends the parse under way on this thread, with its text; held here rather
// than pending until the parser's entry returns. The first one wins.
struct SetAside {
  PyRef type;
  PyRef value;
  PyRef traceback;
  std::string text;
};
// Each thread holds its own slot, so parses on different threads cannot take each other's
// interruption.
thread_local SetAside set_aside;

// Renders the pending exception and takes it: set aside when `keep`, else dropped.
std::string take_pending(bool keep) {
  // With nothing pending, a placeholder text is returned and nothing is set aside.
  if (PyErr_Occurred() == nullptr) return "<no exception set>";
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns the value into an exception instance, whose type and str() exception_text
  // can read.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(traceback);
  std::string text = exception_text(owned_value.get());
  // Only the first exception is kept. A second one while the slot is full is dropped, though its
  // text is still returned.
  if (keep && !set_aside.type) {
    set_aside.type = std::move(owned_type);
    set_aside.value = std::move(owned_value);
    set_aside.traceback = std::move(owned_tb);
    set_aside.text = text;
  }
  return text;
}

}  // namespace

bool parse_failure_pending() {
  return PyErr_Occurred() != nullptr &&
         pending_matches_any({PyExc_SyntaxError, PyExc_ValueError, PyExc_RecursionError, PyExc_MemoryError,
                              PyExc_OverflowError});
}

bool interruption_pending() {
  // A KeyboardInterrupt gives true here. A SyntaxError, or the TypeError from reading an odd node,
  // gives false.
  return PyErr_Occurred() != nullptr && !parse_failure_pending() &&
         !pending_matches_any({PyExc_TypeError, PyExc_AttributeError});
}

// Parse failures and node-shape TypeError or AttributeError are consumed here. Anything else is
// set aside.
std::string take_error_text() { return take_pending(interruption_pending()); }

bool python_code_interrupted() {
  if (PyErr_Occurred() == nullptr || parse_failure_pending()) return false;
  // Unlike take_error_text, this also sets aside a TypeError or AttributeError raised by the
  // Python code.
  take_pending(true);
  return true;
}

bool interruption_set_aside() { return static_cast<bool>(set_aside.type); }

core::AtlasError interruption_set_aside_error() {
  return parse_error(std::string(kInterruptedPrefix) + set_aside.text);
}

core::AtlasError restore_interruption() {
  core::AtlasError error = interruption_set_aside_error();
  // release() hands the three references to PyErr_Restore, which takes them over. This leaves the
  // slot empty, so a later parse on this thread can set aside again.
  PyErr_Restore(set_aside.type.release(), set_aside.value.release(), set_aside.traceback.release());
  set_aside.text.clear();
  return error;
}

namespace {

// `node.name` straight from the instance dict, skipping the type lookup that getattr makes first;
// null when that shortcut does not apply or the name is not there (the caller then asks getattr).
PyObject* dict_entry(PyObject* node, PyObject* name) {
  // An exact str key makes the dict probe unable to raise; "__" names may be type slots.
  if (!PyUnicode_CheckExact(name) || PyUnicode_GET_LENGTH(name) < 2 || PyUnicode_READ_CHAR(name, 0) == '_') {
    return nullptr;
  }
  if (!reads_from_instance_dict(Py_TYPE(node))) return nullptr;
  PyObject** slot = _PyObject_GetDictPtr(node);
  // With no instance dict, or a dict subclass, the lookup falls back to getattr.
  if (slot == nullptr || *slot == nullptr || !PyDict_CheckExact(*slot)) return nullptr;
  PyObject* value = PyDict_GetItemWithError(*slot, name);
  if (value == nullptr) {
    // If the dict probe does raise, its text is taken, setting aside an interruption, and the
    // caller falls back to getattr.
    if (PyErr_Occurred() != nullptr) take_error_text();
    return nullptr;
  }
  // PyDict_GetItemWithError returns a borrowed reference. The increment makes it a new one that
  // PyRef::steal can own.
  Py_INCREF(value);
  return value;
}

}  // namespace

PyRef attr(PyObject* node, PyObject* name) {
  if (PyObject* value = dict_entry(node, name)) return PyRef::steal(value);
  PyObject* out = nullptr;
  // A lookup error other than a missing attribute is cleared, and the result is null.
  if (_PyObject_LookupAttr(node, name, &out) < 0) PyErr_Clear();
  return PyRef::steal(out);
}

std::expected<PyRef, std::string> attr_or_error_text(PyObject* node, PyObject* name) {
  if (PyObject* value = dict_entry(node, name)) return PyRef::steal(value);
  PyObject* out = nullptr;
  const int found = _PyObject_LookupAttr(node, name, &out);
  // _PyObject_LookupAttr returns 1 when the attribute is found, 0 when it is missing without
  // raising, and -1 on an error.
  if (found > 0) return PyRef::steal(out);
  if (found == 0) {
    // Missing: only now is the AttributeError worth creating, for its text.
    PyRef again = PyRef::steal(PyObject_GetAttr(node, name));
    // If the second getattr finds the attribute after all, its value is returned as a success.
    if (again) return again;
  }
  return std::unexpected(take_error_text());
}

Result<PyRef> module_body(PyObject* module) {
  auto body = attr_or_error_text(module, attr_names().body);
  if (!body) return std::unexpected(parse_error(fmt::format("Failed to get AST body: {}", body.error())));
  return std::move(*body);
}

std::optional<std::string_view> str_view(PyObject* value) {
  if (value == nullptr || !PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  // The UTF-8 buffer is cached inside the str object, so the view lasts as long as the object. A
  // str that cannot be encoded has its error cleared and gives no view.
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
// A name that is not a str appears as "?" in messages.
std::string_view name_text(PyObject* name) { return str_view(name).value_or(std::string_view("?")); }
}  // namespace

Result<std::string> get_str_attr(PyObject* node, PyObject* name) {
  auto value = attr_or_error_text(node, name);
  if (!value) {
    return std::unexpected(parse_error(fmt::format("Failed to get attribute '{}': {}", name_text(name), value.error())));
  }
  PyObject* obj = value->get();
  // None takes this branch too, giving "TypeError: 'NoneType' object cannot be cast as 'str'".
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
  // -1 is a valid value, so only a pending exception marks a failure, e.g. a non-int value or a
  // number too large for a C long.
  if (number == -1 && PyErr_Occurred() != nullptr) {
    return std::unexpected(
        parse_error(fmt::format("Failed to extract int from '{}': {}", name_text(name), take_error_text())));
  }
  return static_cast<int64_t>(number);
}

std::optional<std::string> name_id(PyRef node) {
  if (!node) return std::nullopt;
  // `node` is released when this returns, and a null node gives absent.
  return optional_str_attr(node.get(), attr_names().id);
}

Result<std::optional<std::string>> constant_str(PyObject* node) {
  auto kind = node_kind(node);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // A node other than a Constant gives absent without error. So does a Constant holding a number
  // or None, since optional_str_attr accepts only str.
  if (*kind != NodeKind::Constant) return std::optional<std::string>();
  return optional_str_attr(node, attr_names().value);
}

}  // namespace tovik::atlas::parser
