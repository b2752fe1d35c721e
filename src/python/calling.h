// The calling convention every Python-visible entry of the module shares: matching the call's
// arguments to the text signature, the receiver check, the binding of an object to its creating
// thread, the borrow flag, conversion of each argument into a C++ value, and the barrier that
// keeps C++ exceptions out of the interpreter. A callable is declared once (`Method`, `Function`:
// name, parameters with their defaults, borrow, docstring); its text signature, its entry and its
// method-table row are derived from that declaration and a body that receives only C++ values.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <new>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "atlas/pyhost/interpreter_lock.h"
#include "atlas/pyhost/py_ref.h"

namespace tovik::py {

using pyhost::PyRef;
// Called from a method body, the object's borrow stays held while the lock is given up: Python
// code that runs meanwhile on this thread (inside a parse) still meets the borrow errors.
using pyhost::without_interpreter_lock;

/// The error side of a binding step: a Python exception has been set and the entry must return
/// its failure value.
struct PyErrorSet {};

template <class T>
using PyResult = std::expected<T, PyErrorSet>;

inline std::unexpected<PyErrorSet> python_error() { return std::unexpected(PyErrorSet{}); }

// ---------------------------------------------------------------------------------------------
// Internal faults

/// The internal-fault exception class (a BaseException subclass, so `except Exception` does not
/// swallow it), made once per process. Borrowed reference, or null with an exception set.
PyObject* internal_fault_type();

/// Logs `text` as an internal fault (the "PANIC" ERROR event, when logging is on) and raises the
/// internal-fault exception with `text` as its message.
PyErrorSet raise_internal_fault(std::string_view text,
                                std::source_location where = std::source_location::current()) noexcept;

/// Sets `type` with the message `text` (a new str).
PyErrorSet raise_text(PyObject* type, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Thread binding and the borrow flag

/// The calling thread's identity: a process-wide counter value handed out on a thread's first
/// call and never given to another thread (operating-system thread ids are recycled).
uint64_t current_thread_id();

enum class BorrowKind : uint8_t { Shared, Exclusive };

/// The per-object state of a thread-bound class: who owns it and who holds it right now.
struct ThreadBinding {
  /// 0 free; n > 0 shared borrows; -1 one exclusive borrow.
  std::atomic<intptr_t> borrow_flag{0};
  /// The thread that created the object.
  uint64_t owner_thread = current_thread_id();

  /// False for an object whose constructor never ran (memory another extension allocated and the
  /// allocator zeroed): no thread's id is 0.
  bool initialised() const { return owner_thread != 0; }
};

/// One active borrow of an object; released when it goes out of scope, on every path.
class Borrow {
 public:
  /// Takes the borrow, or raises RuntimeError "Already mutably borrowed" (shared while exclusive)
  /// or "Already borrowed" (exclusive while any).
  static PyResult<Borrow> take(ThreadBinding& binding, BorrowKind kind);

  Borrow(Borrow&& other) noexcept
      : binding_(std::exchange(other.binding_, nullptr)), kind_(other.kind_) {}
  Borrow& operator=(Borrow&&) = delete;
  Borrow(const Borrow&) = delete;
  ~Borrow();

 private:
  Borrow(ThreadBinding* binding, BorrowKind kind) : binding_(binding), kind_(kind) {}
  ThreadBinding* binding_;
  BorrowKind kind_;
};

/// Fails with the internal-fault exception "{qualified_name} is unsendable, but sent to another
/// thread" unless the calling thread owns the object.
PyResult<void> check_owner_thread(const ThreadBinding& binding, std::string_view qualified_name);

/// Fails with RuntimeError "{class_name} object was never initialised; create it by calling
/// {class_name}()" unless the object's constructor ran.
PyResult<void> check_initialised(const ThreadBinding& binding, std::string_view class_name);

/// Whether the object is being released on its owner thread. When not, reports RuntimeError
/// "{qualified_name} is unsendable, but is being dropped on another thread" through the
/// unraisable hook (with `type` as the object), and the caller must leak the contents.
bool release_on_owner_thread(const ThreadBinding& binding, std::string_view qualified_name,
                             PyTypeObject* type) noexcept;

// ---------------------------------------------------------------------------------------------
// Parameters: one struct per kind of Python parameter, each converting the matched object.

/// Sets TypeError "argument '{name}': {message of the pending TypeError}" in place of a pending
/// TypeError; any other pending exception is left unchanged.
PyErrorSet prefix_argument_error(std::string_view name);

/// The TypeError "argument '{name}': '{type}' object cannot be cast as '{target}'".
PyErrorSet raise_cast_error(std::string_view name, PyObject* obj, std::string_view target);

/// A sequence of str (a list, a tuple, any object the interpreter deems a sequence) without
/// default, refusing a str itself, which would otherwise pass as a sequence of letters. The texts
/// live in each str object's own cache for as long as `items` holds the objects.
struct StrSequenceArg {
  struct Value {
    std::vector<PyRef> items;
    std::vector<std::string_view> texts;
  };
  static constexpr bool kRequired = true;
  /// The most elements reserved ahead from the object's own length hint.
  static constexpr Py_ssize_t kMaxReservedItems = 1 << 16;
  const char* name;
  PyResult<Value> convert(PyObject* obj) const;
};

/// A str (or subclass) parameter without default.
struct StrArg {
  using Value = std::string;
  static constexpr bool kRequired = true;
  const char* name;
  PyResult<Value> convert(PyObject* obj) const;
};

/// A str parameter defaulting to None: absent or None gives nullopt.
struct OptionalStrArg {
  using Value = std::optional<std::string>;
  static constexpr bool kRequired = false;
  const char* name;
  PyResult<Value> convert(PyObject* obj) const;
};

/// An unsigned 64-bit parameter without default (int or any object with `__index__`).
struct U64Arg {
  using Value = uint64_t;
  static constexpr bool kRequired = true;
  const char* name;
  PyResult<Value> convert(PyObject* obj) const;
};

/// An unsigned 64-bit parameter defaulting to None, which stands for `fallback`.
struct OptionalU64Arg {
  using Value = uint64_t;
  static constexpr bool kRequired = false;
  const char* name;
  uint64_t fallback;
  PyResult<Value> convert(PyObject* obj) const;
};

/// `**kwargs`: every keyword that names no other parameter, as a new dict (possibly empty).
/// Only as the last parameter.
struct VarKeywordsArg {
  using Value = PyRef;
  static constexpr bool kRequired = false;
  const char* name;
};

template <class P>
inline constexpr bool kIsVarKeywords = std::is_same_v<P, VarKeywordsArg>;

/// A method of a binding class, declared once: its name ("search"), its parameters in order,
/// each with its default, the borrow it takes and its docstring. The text signature
/// ("search($self, query, limit=None)") and the name in argument errors ("Vurav.search") are
/// derived from it.
template <class... Params>
struct Method {
  const char* name;
  std::tuple<Params...> params;
  BorrowKind borrow;
  /// What follows the text signature; empty for a method that documents only its signature.
  const char* doc = "";
};

template <class... Params>
Method(const char*, std::tuple<Params...>, BorrowKind, const char*) -> Method<Params...>;
template <class... Params>
Method(const char*, std::tuple<Params...>, BorrowKind) -> Method<Params...>;

/// A module function ("compute_file_hash") or a class's constructor (named "__new__"), declared
/// once like a `Method` but without receiver and borrow.
template <class... Params>
struct Function {
  const char* name;
  std::tuple<Params...> params;
  const char* doc = "";
};

template <class... Params>
Function(const char*, std::tuple<Params...>, const char*) -> Function<Params...>;
template <class... Params>
Function(const char*, std::tuple<Params...>) -> Function<Params...>;

// ---------------------------------------------------------------------------------------------
// Argument matching (the interpreter's four TypeError forms)

struct ParamInfo {
  std::string_view name;
  bool required;
};

/// The arguments of one call as the interpreter passed them, all borrowed.
struct CallArguments {
  std::span<PyObject* const> positional;
  /// (name, value) pairs in call order; names are str.
  std::vector<std::pair<PyObject*, PyObject*>> keywords;

  /// From a vectorcall: `args[0..nargs)` positional, then one value per name in `kwnames`.
  static CallArguments from_vector(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  /// From a tuple and an optional dict (tp_new, tp_call).
  static CallArguments from_tuple(PyObject* args, PyObject* kwargs);
};

/// How argument errors name a callable, before "()": "{owner}.{name}" ("Vurav.search",
/// "Vurav.__new__"), or the bare name of a module function ("compute_file_hash").
struct CalleeName {
  std::string_view owner;
  std::string_view name;
  std::string text() const;
};

/// Fills `slots` (one per parameter, borrowed, null when absent) or raises TypeError:
/// "{name}() takes {n} positional arguments but {m} were given" (or "takes from {k} to {n}"),
/// "{name}() got multiple values for argument '{p}'", "{name}() got an unexpected keyword
/// argument '{kw}'", "{name}() missing {n} required positional argument(s): ...". With
/// `var_keywords`, unknown keywords go into `*extra_keywords` (a new dict) instead.
PyResult<void> match_arguments(const CalleeName& name, std::span<const ParamInfo> params, bool var_keywords,
                               const CallArguments& call, std::span<PyObject*> slots, PyRef* extra_keywords);

namespace detail {

template <class... Params>
constexpr bool has_var_keywords() {
  constexpr std::size_t n = sizeof...(Params);
  if constexpr (n == 0) {
    return false;
  } else {
    constexpr bool flags[] = {kIsVarKeywords<Params>...};
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (flags[i]) return false;
    return flags[n - 1];
  }
}

template <class... Params>
constexpr bool var_keywords_only_last() {
  constexpr std::size_t n = sizeof...(Params);
  if constexpr (n == 0) {
    return true;
  } else {
    constexpr bool flags[] = {kIsVarKeywords<Params>...};
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (flags[i]) return false;
    return true;
  }
}

/// The matched objects of one call: one slot per named parameter, plus the extra keywords.
template <class... Params>
struct Matched {
  std::array<PyObject*, sizeof...(Params)> slots{};
  PyRef extra_keywords;
};

template <class... Params>
PyResult<Matched<Params...>> match(const CalleeName& name, const std::tuple<Params...>& params,
                                   const CallArguments& call) {
  static_assert(var_keywords_only_last<Params...>(), "**kwargs must be the last parameter");
  constexpr bool var_kw = has_var_keywords<Params...>();
  constexpr std::size_t named = sizeof...(Params) - (var_kw ? 1 : 0);
  std::array<ParamInfo, sizeof...(Params)> infos{};
  std::size_t i = 0;
  std::apply([&](const auto&... p) { ((infos[i++] = ParamInfo{p.name, std::decay_t<decltype(p)>::kRequired}), ...); },
             params);
  Matched<Params...> m;
  if (auto ok = match_arguments(name, std::span<const ParamInfo>(infos.data(), named), var_kw, call,
                                std::span<PyObject*>(m.slots.data(), named), &m.extra_keywords);
      !ok)
    return python_error();
  return m;
}

template <class P>
PyResult<typename P::Value> convert_one(const P& param, PyObject* obj, PyRef& extra_keywords) {
  if constexpr (kIsVarKeywords<P>) {
    (void)param;
    (void)obj;
    if (!extra_keywords) {
      extra_keywords = PyRef::steal(PyDict_New());
      if (!extra_keywords) return python_error();
    }
    return std::move(extra_keywords);
  } else {
    (void)extra_keywords;
    return param.convert(obj);
  }
}

/// Converts every matched argument in parameter order; the first failure ends it.
template <class... Params, std::size_t... I>
PyResult<std::tuple<typename Params::Value...>> convert_all(const std::tuple<Params...>& params,
                                                           Matched<Params...>& m, std::index_sequence<I...>) {
  std::tuple<std::optional<typename Params::Value>...> values;
  bool ok = true;
  (
      [&] {
        if (!ok) return;
        auto v = convert_one(std::get<I>(params), m.slots[I], m.extra_keywords);
        if (!v) {
          ok = false;
          return;
        }
        std::get<I>(values).emplace(std::move(*v));
      }(),
      ...);
  if (!ok) return python_error();
  return std::tuple<typename Params::Value...>(std::move(*std::get<I>(values))...);
}

template <class... Params>
PyResult<std::tuple<typename Params::Value...>> convert_all(const std::tuple<Params...>& params,
                                                           Matched<Params...>& m) {
  return convert_all(params, m, std::index_sequence_for<Params...>{});
}

/// The docstring of a callable: its text signature ("name($self, a, b=None, **kw)"; without
/// "$self" when `receiver` is false), the "--" line the interpreter splits it off by, then `doc`.
template <class... Params>
std::string docstring(std::string_view name, bool receiver, const std::tuple<Params...>& params, std::string_view doc) {
  std::string out(name);
  out += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (receiver) {
    separate();
    out += "$self";
  }
  std::apply(
      [&](const auto&... p) {
        (
            [&] {
              using P = std::decay_t<decltype(p)>;
              separate();
              if constexpr (kIsVarKeywords<P>) out += "**";
              out += p.name;
              if constexpr (!kIsVarKeywords<P> && !P::kRequired) out += "=None";
            }(),
            ...);
      },
      params);
  out += ")\n--\n\n";
  out += doc;
  return out;
}

/// Runs `step` (returning PyResult<R>) behind the barrier: a C++ exception becomes MemoryError
/// (std::bad_alloc) or the internal-fault exception; a result that disagrees with the
/// interpreter's error indicator is an internal fault too.
template <class Step>
auto guarded(Step&& step) noexcept -> decltype(step()) {
  try {
    // The interpreter may end this thread where `call_into_interpreter` does not fence the wait
    // for the lock off: inside Python code that the collector runs during any allocation, say.
    // That exit unwinds every frame between there and here first, running their destructors
    // without the lock; `PyRef` and `GilGuard` then leave the interpreter alone. This is where
    // the unwinding stops at the latest, so that it reaches neither the handlers below nor the
    // interpreter's frames above, which this noexcept entry could not let it through anyway.
    auto result = pyhost::call_into_interpreter(step);
    if (result && PyErr_Occurred()) {
      return std::unexpected(raise_internal_fault("binding returned a value with an exception set"));
    }
    if (!result && !PyErr_Occurred()) {
      return std::unexpected(raise_internal_fault("binding failed without setting an exception"));
    }
    return result;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("Unknown panic");
  }
  return python_error();
}

}  // namespace detail

/// Wraps a whole entry that returns a new reference: null with an exception set on failure.
template <class Step>
PyObject* guard_entry(Step&& step) noexcept {
  PyResult<PyRef> result = detail::guarded([&]() -> PyResult<PyRef> { return step(); });
  return result ? result->release() : nullptr;
}

/// Same, for entries returning an int status (0 success, -1 failure).
template <class Step>
int guard_status(Step&& step) noexcept {
  PyResult<void> result = detail::guarded([&]() -> PyResult<void> { return step(); });
  return result ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Entries

/// A thread-bound binding class: a PyObject-headed struct with a `ThreadBinding binding` member,
/// its type object getter, its class name ("Vurav") and its binding type name for messages
/// ("tovik_native::PyAtlas").
template <class T>
concept BindingObject = requires(T& obj) {
  { obj.binding } -> std::same_as<ThreadBinding&>;
  { T::type() } -> std::same_as<PyResult<PyTypeObject*>>;
  { T::kClassName } -> std::convertible_to<std::string_view>;
  { T::kQualifiedName } -> std::convertible_to<std::string_view>;
};

/// The receiver check: `self` must be an instance of `T`'s class, else TypeError
/// "'{type}' object cannot be cast as '{class}'".
template <BindingObject T>
PyResult<T*> receiver(PyObject* self) {
  PyResult<PyTypeObject*> type = T::type();
  if (!type) return python_error();
  if (self == nullptr) return std::unexpected(raise_internal_fault("method called without a receiver"));
  if (!PyObject_TypeCheck(self, *type)) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(self)));
    if (!qualname) return python_error();
    const char* text = PyUnicode_AsUTF8(qualname.get());
    if (text == nullptr) return python_error();
    return std::unexpected(raise_text(
        PyExc_TypeError, std::string("'") + text + "' object cannot be cast as '" + std::string(T::kClassName) + "'"));
  }
  return reinterpret_cast<T*>(self);
}

/// A method called with arguments (METH_FASTCALL | METH_KEYWORDS). The body is called as
/// body(T& object, converted values...) and returns PyResult<PyRef> (a new reference).
/// Order: match, receiver, initialised, owner thread, borrow, convert, body; the borrow ends with the call.
template <BindingObject T, class... Params, class Body>
PyObject* call_method(PyObject* self, const Method<Params...>& method, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Body&& body) noexcept {
  return guard_entry([&]() -> PyResult<PyRef> {
    CallArguments call = CallArguments::from_vector(args, nargs, kwnames);
    auto matched = detail::match(CalleeName{T::kClassName, method.name}, method.params, call);
    if (!matched) return python_error();
    PyResult<T*> obj = receiver<T>(self);
    if (!obj) return python_error();
    if (!check_initialised((*obj)->binding, T::kClassName)) return python_error();
    if (!check_owner_thread((*obj)->binding, T::kQualifiedName)) return python_error();
    PyResult<Borrow> borrow = Borrow::take((*obj)->binding, method.borrow);
    if (!borrow) return python_error();
    auto values = detail::convert_all(method.params, *matched);
    if (!values) return python_error();
    return std::apply([&](auto&&... v) -> PyResult<PyRef> { return body(**obj, std::move(v)...); },
                      std::move(*values));
  });
}

/// A method without arguments (METH_NOARGS, `__repr__`, `__str__`, property getters): the
/// interpreter already refused any argument. The body is called as body(T& object).
template <BindingObject T, class Body>
PyObject* call_method(PyObject* self, BorrowKind borrow_kind, Body&& body) noexcept {
  return guard_entry([&]() -> PyResult<PyRef> {
    PyResult<T*> obj = receiver<T>(self);
    if (!obj) return python_error();
    if (!check_initialised((*obj)->binding, T::kClassName)) return python_error();
    if (!check_owner_thread((*obj)->binding, T::kQualifiedName)) return python_error();
    PyResult<Borrow> borrow = Borrow::take((*obj)->binding, borrow_kind);
    if (!borrow) return python_error();
    return body(**obj);
  });
}

/// A module function (`owner` empty) or constructor (`owner` the class name): match and convert,
/// then body(converted values...).
template <class... Params, class Body>
PyObject* call_function(std::string_view owner, const Function<Params...>& function, const CallArguments& call,
                        Body&& body) noexcept {
  return guard_entry([&]() -> PyResult<PyRef> {
    auto matched = detail::match(CalleeName{owner, function.name}, function.params, call);
    if (!matched) return python_error();
    auto values = detail::convert_all(function.params, *matched);
    if (!values) return python_error();
    return std::apply([&](auto&&... v) -> PyResult<PyRef> { return body(std::move(v)...); }, std::move(*values));
  });
}

/// Casts a METH_FASTCALL | METH_KEYWORDS entry for a PyMethodDef row.
inline PyCFunction as_method(PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// ---------------------------------------------------------------------------------------------
// Rows: a declaration and its body become one PyMethodDef

namespace detail {

template <BindingObject T, const auto& M, auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<T>(self, M, args, nargs, kwnames, Body);
}

template <BindingObject T, const auto& M, auto Body>
PyObject* method_entry_noargs(PyObject* self, PyObject* /*unused*/) {
  return call_method<T>(self, M.borrow, Body);
}

template <const auto& F, auto Body>
PyObject* function_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_function({}, F, CallArguments::from_vector(args, nargs, kwnames), Body);
}

template <const auto& F, auto Body>
PyObject* function_entry_noargs(PyObject* /*module*/, PyObject* /*unused*/) {
  return guard_entry([]() -> PyResult<PyRef> { return Body(); });
}

template <const auto& D>
inline constexpr bool kTakesNoArguments = std::tuple_size_v<std::remove_cvref_t<decltype(D.params)>> == 0;

}  // namespace detail

/// The method-table row of the method `M` of class `T`, run by `Body` (called as
/// Body(T& object, converted values...), returning PyResult<PyRef>). A method without parameters
/// is a METH_NOARGS row, so the interpreter itself refuses any argument.
template <BindingObject T, const auto& M, auto Body>
PyMethodDef method_row() {
  static const std::string doc = detail::docstring(M.name, true, M.params, M.doc);
  if constexpr (detail::kTakesNoArguments<M>) {
    return {M.name, detail::method_entry_noargs<T, M, Body>, METH_NOARGS, doc.c_str()};
  } else {
    return {M.name, as_method(detail::method_entry<T, M, Body>), METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  }
}

/// The row of the module function `F`, run by `Body` (called with the converted values).
template <const auto& F, auto Body>
PyMethodDef function_row() {
  static const std::string doc = detail::docstring(F.name, false, F.params, F.doc);
  if constexpr (detail::kTakesNoArguments<F>) {
    return {F.name, detail::function_entry_noargs<F, Body>, METH_NOARGS, doc.c_str()};
  } else {
    return {F.name, as_method(detail::function_entry<F, Body>), METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  }
}

/// The class docstring of `T`, led by the text signature of its constructor `F` ("Vurav(project_root)").
template <BindingObject T, const auto& F>
const char* class_doc() {
  static const std::string doc = detail::docstring(T::kClassName, false, F.params, F.doc);
  return doc.c_str();
}

/// Runs the constructor `F` of `T` for tp_new: match and convert, then body(converted values...).
template <BindingObject T, class... Params, class Body>
PyObject* call_constructor(const Function<Params...>& constructor, PyObject* args, PyObject* kwargs,
                           Body&& body) noexcept {
  return call_function(T::kClassName, constructor, CallArguments::from_tuple(args, kwargs), std::forward<Body>(body));
}

// ---------------------------------------------------------------------------------------------
// Method tables and class objects

// How a class's method table is put together. The class lists its methods' places once, as the
// enumeration `Slot` (the order Python shows them in). Each methods file declares its methods,
// writes their bodies and hands its rows to the class's table with one namespace-scope object:
//
//     const MethodRows<VuravSlot> kRows{vurav_methods(), {
//         {VuravSlot::SearchSpans, method_row<PyAtlas, kSearchSpans, search_spans>()},
//     }};
//
// The rows are collected when the module is loaded and sorted into slot order when the class
// object is made, so a new methods file adds its rows without touching any other file.
template <class Slot>
class MethodTable {
 public:
  struct Row {
    Slot slot;
    PyMethodDef def;
  };

  void add(std::initializer_list<Row> rows) { rows_.insert(rows_.end(), rows.begin(), rows.end()); }

  /// The rows in slot order, closed by the sentinel row; kept for the life of the process. Two
  /// rows for one slot are an internal fault.
  PyResult<PyMethodDef*> finish() {
    if (!defs_.empty()) return defs_.data();
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.slot < b.slot; });
    for (size_t i = 1; i < rows_.size(); ++i) {
      if (rows_[i].slot == rows_[i - 1].slot) {
        return std::unexpected(raise_internal_fault(std::string("two rows for the method slot of ") +
                                                    rows_[i].def.ml_name));
      }
    }
    for (const Row& row : rows_) defs_.push_back(row.def);
    defs_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return defs_.data();
  }

 private:
  std::vector<Row> rows_;
  std::vector<PyMethodDef> defs_;
};

/// One methods file's contribution to a class's method table, made at module load.
template <class Slot>
struct MethodRows {
  MethodRows(MethodTable<Slot>& table, std::initializer_list<typename MethodTable<Slot>::Row> rows) {
    table.add(rows);
  }
};

/// The one way a class object is made and kept: `make` runs on first use (and again after a
/// failure); what it made is kept for the life of the process and handed out borrowed.
class ClassObject {
 public:
  using Make = PyResult<PyTypeObject*> (*)();
  explicit constexpr ClassObject(Make make) : make_(make) {}

  PyResult<PyTypeObject*> get() {
    if (type_ == nullptr) {
      PyResult<PyTypeObject*> made = make_();
      if (!made) return python_error();
      type_ = *made;
    }
    return type_;
  }

 private:
  Make make_;
  PyTypeObject* type_ = nullptr;
};

/// `spec` made into a class object (a new reference, for `ClassObject` to keep).
PyResult<PyTypeObject*> type_from_spec(PyType_Spec& spec);

}  // namespace tovik::py
