// The non-template half of the calling convention: argument matching with the interpreter's
// TypeError texts, argument conversion, the owner-thread check, the borrow flag and the
// internal-fault exception.
#include "python/calling.h"

#include <fmt/format.h>

#include "core/logging.h"

namespace tovik::py {

namespace {

// Returns the qualified name when the interpreter can give one; if fetching it or turning it into
// UTF-8 fails, the error is cleared and the raw tp_name is used, so building an error message
// never leaves a second exception pending.
std::string type_qualname(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return text;
}

// Only ever used to build message text: a str that cannot be encoded becomes "?" and its error is
// cleared rather than replacing the exception being reported.
std::string str_text(PyObject* obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<size_t>(size));
}

/// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's listing of missing names).
std::string quoted_name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // The two-name case is checked first so it gets no comma: ["a","b"] gives 'a' and 'b', while
      // ["a","b","c"] reaches the last-element branch at i = 2 and gives 'a', 'b', and 'c'.
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Internal faults

PyObject* internal_fault_type() {
  // Created once and kept for the life of the process, like the class objects.
  static PyObject* type = nullptr;
  // If creating the class fails, `type` stays null with the interpreter's exception set, so the
  // next call tries again.
  if (type == nullptr) {
    // The new reference is never released; it is the one kept for the life of the process.
    type = PyErr_NewExceptionWithDoc(
        "tovik_native.InternalFault",
        "An internal fault of the tovik_native bindings. Derived from BaseException so that it is "
        "not swallowed by handlers for Exception.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyErrorSet raise_text(PyObject* type, std::string_view text) {
  // The "replace" handler turns invalid UTF-8 in `text` into U+FFFD instead of failing; if
  // decoding still fails, its own exception is left set, so the returned PyErrorSet is still
  // backed by a pending exception.
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return PyErrorSet{};
}

PyErrorSet raise_internal_fault(std::string_view text, std::source_location where) noexcept {
  // Runs inside the barrier's catch handlers, so it must not throw in turn.
  try {
    // The report comes before the exception is raised, so a logging failure can never replace the
    // exception the caller will see.
    core::log::report_internal_fault(
        text, fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()));
  } catch (...) {
    // The report is lost; the exception below still tells the caller.
  }
  // When the class cannot be made, `internal_fault_type` has already set an exception, which then
  // stands in for the fault.
  PyObject* type = internal_fault_type();
  if (type != nullptr) raise_text(type, text);
  return PyErrorSet{};
}

// ---------------------------------------------------------------------------------------------
// Class objects

PyResult<PyTypeObject*> type_from_spec(PyType_Spec& spec) {
  // The new reference passes to the caller; `ClassObject` keeps it without ever releasing it.
  PyObject* made = PyType_FromSpec(&spec);
  if (made == nullptr) return python_error();
  return reinterpret_cast<PyTypeObject*>(made);
}

// ---------------------------------------------------------------------------------------------
// Thread binding and the borrow flag

uint64_t current_thread_id() {
  // The counter starts at 1 so no thread receives 0, which `ThreadBinding::initialised` takes to
  // mean a constructor never ran; relaxed ordering suffices because only uniqueness of the values
  // matters.
  static std::atomic<uint64_t> next_id{1};
  thread_local const uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

PyResult<Borrow> Borrow::take(ThreadBinding& binding, BorrowKind kind) {
  std::atomic<intptr_t>& flag = binding.borrow_flag;
  if (kind == BorrowKind::Exclusive) {
    intptr_t expected = 0;
    // Succeeds only from 0: a flag of n > 0 (shared holders) or -1 (an exclusive holder) both
    // fail, so both cases give "Already borrowed".
    if (!flag.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
      return std::unexpected(raise_text(PyExc_RuntimeError, "Already borrowed"));
    }
    return Borrow(&binding, kind);
  }
  intptr_t current = flag.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `current`, so every retry re-checks for -1; e.g. a
  // flag of 2 becomes 3, and a flag of -1 stops the loop with the error.
  do {
    if (current == -1) return std::unexpected(raise_text(PyExc_RuntimeError, "Already mutably borrowed"));
  } while (!flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
  return Borrow(&binding, kind);
}

Borrow::~Borrow() {
  // A moved-from Borrow has a null binding and releases nothing, so only the last owner of a
  // borrow gives it back.
  if (binding_ == nullptr) return;
  if (kind_ == BorrowKind::Exclusive) {
    // Storing 0 is enough because an exclusive borrow is only taken when the flag is 0 and nothing
    // else can change it meanwhile; the release pairs with the acquire in `take`.
    binding_->borrow_flag.store(0, std::memory_order_release);
  } else {
    binding_->borrow_flag.fetch_sub(1, std::memory_order_release);
  }
}

PyResult<void> check_initialised(const ThreadBinding& binding, std::string_view class_name) {
  if (binding.initialised()) return {};
  return std::unexpected(raise_text(
      PyExc_RuntimeError,
      fmt::format("{} object was never initialised; create it by calling {}()", class_name, class_name)));
}

PyResult<void> check_owner_thread(const ThreadBinding& binding, std::string_view qualified_name) {
  if (binding.owner_thread == current_thread_id()) return {};
  return std::unexpected(
      raise_internal_fault(fmt::format("{} is unsendable, but sent to another thread", qualified_name)));
}

bool release_on_owner_thread(const ThreadBinding& binding, std::string_view qualified_name,
                             PyTypeObject* type) noexcept {
  if (binding.owner_thread == current_thread_id()) return true;
  // Deallocation may run while another exception is pending; keep it intact around the report.
  PyObject *saved_type, *saved_value, *saved_tb;
  // The pending exception is taken out first because `raise_text` would overwrite it and
  // PyErr_WriteUnraisable consumes whatever is set; restoring it last hands the caller back
  // exactly what it had.
  PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
  std::string message(qualified_name);
  message += " is unsendable, but is being dropped on another thread";
  raise_text(PyExc_RuntimeError, message);
  // The class stands for the object: the object itself is mid-release and must not be handed out.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  PyErr_Restore(saved_type, saved_value, saved_tb);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Parameters

PyErrorSet prefix_argument_error(std::string_view name) {
  // Any other exception, e.g. OverflowError from a negative integer, passes through without the
  // argument name; the returned PyErrorSet still matches the pending exception.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return PyErrorSet{};
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising makes `value` an exception instance, so its str() is the message text; a null
  // value leaves the message empty, giving "argument 'x': ".
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(tb);
  std::string message;
  if (owned_value) {
    PyRef text = PyRef::steal(PyObject_Str(owned_value.get()));
    // If str() itself fails, its exception replaces the original TypeError, whose references the
    // PyRefs release.
    if (!text) return PyErrorSet{};
    message = str_text(text.get());
  }
  return raise_text(PyExc_TypeError, fmt::format("argument '{}': {}", name, message));
}

PyErrorSet raise_cast_error(std::string_view name, PyObject* obj, std::string_view target) {
  return raise_text(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be cast as '{}'", name,
                                                 type_qualname(obj), target));
}

namespace {

PyResult<std::string> str_value(PyObject* obj, std::string_view name) {
  // PyUnicode_Check accepts str subclasses too.
  if (!PyUnicode_Check(obj)) return std::unexpected(raise_cast_error(name, obj, "str"));
  Py_ssize_t size = 0;
  // Lone surrogates fail here with the interpreter's UnicodeEncodeError, passed on unchanged.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return python_error();
  return std::string(data, static_cast<size_t>(size));
}

PyResult<uint64_t> u64_value(PyObject* obj, std::string_view name) {
  // PyNumber_Index accepts int and any `__index__` object; a float raises TypeError here, which is
  // re-raised with the argument name.
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(prefix_argument_error(name));
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 is the conversion's error sentinel, so PyErr_Occurred tells a genuine 2**64-1 from an
  // OverflowError (negative or too large); that OverflowError is not a TypeError and keeps its own
  // text.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return std::unexpected(prefix_argument_error(name));
  }
  return static_cast<uint64_t>(value);
}

}  // namespace

PyResult<std::string> StrArg::convert(PyObject* obj) const { return str_value(obj, name); }

PyResult<std::optional<std::string>> OptionalStrArg::convert(PyObject* obj) const {
  // A null slot means the argument was not passed at all.
  if (obj == nullptr || obj == Py_None) return std::optional<std::string>();
  auto value = str_value(obj, name);
  if (!value) return python_error();
  return std::optional<std::string>(std::move(*value));
}

PyResult<uint64_t> U64Arg::convert(PyObject* obj) const { return u64_value(obj, name); }

PyResult<StrSequenceArg::Value> StrSequenceArg::convert(PyObject* obj) const {
  // Checked before the sequence test because a str is itself a sequence of one-letter strs.
  if (PyUnicode_Check(obj)) {
    return std::unexpected(
        raise_text(PyExc_TypeError, fmt::format("argument '{}': a str is not accepted as a sequence of str", name)));
  }
  if (!PySequence_Check(obj)) return std::unexpected(raise_cast_error(name, obj, "Sequence"));
  Value values;
  // An object without a length gives the default 0; only a failing `__len__` or `__length_hint__`
  // gives a negative value.
  const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
  if (hint < 0) return std::unexpected(prefix_argument_error(name));
  // The hint is the object's own claim (range(10**18) makes it): it sizes the first allocation
  // only up to a bound, and the elements decide the rest.
  const auto reserve = static_cast<size_t>(std::min<Py_ssize_t>(hint, kMaxReservedItems));
  values.items.reserve(reserve);
  values.texts.reserve(reserve);
  PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
  if (!iterator) return std::unexpected(prefix_argument_error(name));
  // PyIter_Next returns null both at the end and on error; the two are told apart by
  // PyErr_Occurred after the loop.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) return std::unexpected(raise_cast_error(name, item.get(), "str"));
    Py_ssize_t size = 0;
    // Lone surrogates fail here with the interpreter's UnicodeEncodeError, passed on unchanged.
    const char* data = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (data == nullptr) return python_error();
    // The view points into the str's own UTF-8 cache; moving the PyRef into `items` afterwards
    // keeps the same object alive, so the view stays valid.
    values.texts.emplace_back(data, static_cast<size_t>(size));
    values.items.push_back(std::move(item));
  }
  // A TypeError raised by the sequence itself is reported against the argument, like any other.
  if (PyErr_Occurred()) return std::unexpected(prefix_argument_error(name));
  return values;
}

PyResult<uint64_t> OptionalU64Arg::convert(PyObject* obj) const {
  if (obj == nullptr || obj == Py_None) return fallback;
  return u64_value(obj, name);
}

// ---------------------------------------------------------------------------------------------
// Argument matching

CallArguments CallArguments::from_vector(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  CallArguments call;
  call.positional = std::span<PyObject* const>(args, static_cast<size_t>(nargs));
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    call.keywords.reserve(static_cast<size_t>(count));
    // Keyword values follow the positional ones in the same array: with nargs = 1 and kwnames
    // ("limit",), the value of limit is args[1].
    for (Py_ssize_t i = 0; i < count; ++i) call.keywords.emplace_back(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
  }
  return call;
}

CallArguments CallArguments::from_tuple(PyObject* args, PyObject* kwargs) {
  CallArguments call;
  if (args != nullptr) {
    // The span covers the tuple's item storage directly, borrowing it for as long as the tuple
    // lives; an empty tuple gives an empty span.
    call.positional = std::span<PyObject* const>(&PyTuple_GET_ITEM(args, 0), static_cast<size_t>(PyTuple_GET_SIZE(args)));
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) call.keywords.emplace_back(key, value);
  }
  return call;
}

std::string CalleeName::text() const {
  if (owner.empty()) return std::string(name);
  return fmt::format("{}.{}", owner, name);
}

PyResult<void> match_arguments(const CalleeName& callee, std::span<const ParamInfo> params, bool var_keywords,
                               const CallArguments& call, std::span<PyObject*> slots, PyRef* extra_keywords) {
  // The name is spelled out only for a message.
  auto name = [&callee] { return callee.text(); };
  const size_t given = call.positional.size();
  // With three parameters, one of them optional, four positional arguments give "takes from 2 to 3
  // positional arguments but 4 were given"; "was" can only appear when there are no parameters at
  // all ("takes 0 ... but 1 was given").
  if (given > params.size()) {
    size_t required = 0;
    for (const ParamInfo& p : params) required += p.required ? 1 : 0;
    const char* verb = given == 1 ? "was" : "were";
    if (required == params.size()) {
      return std::unexpected(raise_text(PyExc_TypeError, fmt::format("{}() takes {} positional arguments but {} {} given",
                                                                     name(), params.size(), given, verb)));
    }
    return std::unexpected(
        raise_text(PyExc_TypeError, fmt::format("{}() takes from {} to {} positional arguments but {} {} given", name(),
                                                required, params.size(), given, verb)));
  }
  // Positional arguments fill their slots first, so a keyword naming an already filled parameter
  // is caught below as a duplicate.
  for (size_t i = 0; i < given; ++i) slots[i] = call.positional[i];

  for (const auto& [key, value] : call.keywords) {
    if (!PyUnicode_Check(key)) {
      return std::unexpected(raise_text(PyExc_TypeError, fmt::format("{}() keywords must be strings", name())));
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) return python_error();
    std::string_view keyword(data, static_cast<size_t>(size));
    // `params.size()` marks "no such parameter" when the search finds nothing.
    size_t index = params.size();
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].name == keyword) {
        index = i;
        break;
      }
    }
    if (index < params.size()) {
      if (slots[index] != nullptr) {
        return std::unexpected(raise_text(
            PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'", name(), keyword)));
      }
      slots[index] = value;
      continue;
    }
    if (!var_keywords) {
      return std::unexpected(
          raise_text(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", name(), keyword)));
    }
    // The dict is made only on the first unknown keyword; when none comes, `convert_one` later
    // supplies an empty one.
    if (!*extra_keywords) {
      *extra_keywords = PyRef::steal(PyDict_New());
      if (!*extra_keywords) return python_error();
    }
    // PyDict_SetItem takes its own references, so the borrowed key and value need no extra
    // reference here.
    if (PyDict_SetItem(extra_keywords->get(), key, value) < 0) return python_error();
  }

  std::vector<std::string_view> missing;
  for (size_t i = 0; i < params.size(); ++i) {
    // Names are gathered in parameter order: with required a and b and no arguments the message
    // reads "f() missing 2 required positional arguments: 'a' and 'b'", in the interpreter's own
    // wording even for keyword-passable parameters.
    if (params[i].required && slots[i] == nullptr) missing.push_back(params[i].name);
  }
  if (!missing.empty()) {
    return std::unexpected(raise_text(
        PyExc_TypeError, fmt::format("{}() missing {} required positional argument{}: {}", name(), missing.size(),
                                     missing.size() == 1 ? "" : "s", quoted_name_list(missing))));
  }
  return {};
}

}  // namespace tovik::py
