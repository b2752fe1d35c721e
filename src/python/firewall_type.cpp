// The Python class `Firewall` (binding type PyFirewall): construction from a project root and the
// methods that judge import names, lists of names and whole files, plus the policy reports. The
// calling layer does argument matching, the thread and borrow checks and conversion; every body
// here sees only C++ values and builds its result dict key by key in the documented order.
#include "python/firewall_type.h"

#include <filesystem>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/logging.h"
#include "firewall/file_verdicts.h"
#include "firewall/firewall.h"
#include "firewall/import_validator.h"
#include "firewall/text_file.h"
#include "firewall/typosquat.h"
#include "python/calling.h"
#include "python/conversion.h"

namespace tovik::py {
namespace {

namespace fw = tovik::firewall;
namespace log = tovik::core::log;
using fw::ValidationResult;

/// Interned str objects for the keys and fixed texts that every check_imports row repeats, made
/// once per process: a 100,000-name check then allocates one dict per row instead of a fresh
/// str for each key and each fixed value.
class RowTexts {
 public:
  enum Id : uint8_t { kImport, kAllowed, kStatus, kReason, kBlockedStatus, kTyposquatStatus, kUnknownStatus,
                      kAllowedReason, kUnknownReason, kCount };

  static PyResult<const RowTexts*> get() {
    static RowTexts texts;
    if (!texts.ready_) {
      static constexpr const char* kTexts[kCount] = {"import",   "allowed", "status",           "reason",
                                                     "blocked",  "typosquat", "unknown",        "Import is allowed",
                                                     "Unknown package"};
      for (int i = 0; i < kCount; ++i) {
        if (texts.objects_[i] != nullptr) continue;
        texts.objects_[i] = PyUnicode_InternFromString(kTexts[i]);  // kept for the life of the process
        if (texts.objects_[i] == nullptr) return python_error();
      }
      texts.ready_ = true;
    }
    return &texts;
  }

  PyObject* operator[](Id id) const { return objects_[id]; }

 private:
  PyObject* objects_[kCount] = {};
  bool ready_ = false;
};

struct PyFirewall {
  PyObject_HEAD
  ThreadBinding binding;
  /// Owned; left allocated when the object is released on a foreign thread.
  fw::Firewall* state;

  static PyResult<PyTypeObject*> type();
  static constexpr std::string_view kClassName = "Firewall";
  static constexpr std::string_view kQualifiedName = "tovik_native::firewall::PyFirewall";
};

// ---------------------------------------------------------------------------------------------
// Result texts

constexpr std::string_view kAllowedReason = "Import is allowed";

bool is_allowed(const ValidationResult& r) { return std::holds_alternative<fw::validation::Allowed>(r); }

/// The reason shown by check_import and analyze_file.
std::string long_reason(const ValidationResult& r) {
  if (const auto* blocked = std::get_if<fw::validation::Blocked>(&r)) return blocked->error.to_string();
  if (const auto* typo = std::get_if<fw::validation::Typosquat>(&r)) {
    return fmt::format("Possible typosquat of '{}' (distance: {})", typo->intended, typo->distance);
  }
  if (is_allowed(r)) return std::string(kAllowedReason);
  return "Unknown package - not in allowed list";
}

/// The shorter reason of check_imports: no distance, no "not in allowed list".
std::string short_reason(const ValidationResult& r) {
  if (const auto* typo = std::get_if<fw::validation::Typosquat>(&r)) {
    return fmt::format("Possible typosquat of '{}'", typo->intended);
  }
  if (std::holds_alternative<fw::validation::Unknown>(r)) return "Unknown package";
  return long_reason(r);
}

std::string_view suggestion(const ValidationResult& r) {
  const auto* typo = std::get_if<fw::validation::Typosquat>(&r);
  return typo != nullptr ? std::string_view(typo->intended) : std::string_view();
}

/// Names at least this long are judged without the interpreter lock. No real module path comes
/// near it, so ordinary calls never hand the lock to another thread and wait to get it back;
/// judging a longer name can take milliseconds or more (seconds against a policy of long names).
constexpr size_t kLongName = 1024;

/// `judge()` (which touches no Python object), run without the interpreter lock when `name` is long.
template <class Judge>
auto off_lock_when_long(std::string_view name, Judge&& judge) {
  return name.size() >= kLongName ? without_interpreter_lock(judge) : judge();
}

// ---------------------------------------------------------------------------------------------
// Bodies

PyResult<PyRef> check_import(PyFirewall& self, std::string import_path) {
  const ValidationResult r =
      off_lock_when_long(import_path, [&] { return fw::validate_import(self.state->validator, import_path); });
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d || !d->set("allowed", is_allowed(r)) || !d->set("status", fw::status_text(r)) ||
      !d->set("reason", long_reason(r)) || !d->set("suggestion", suggestion(r))) {
    return python_error();
  }
  TOVIK_EVENT(log::Level::Debug, fw::kLogTarget, "Import checked", {"import", log::display(import_path)},
              {"allowed", is_allowed(r)});
  return std::move(*d).finish();
}

PyResult<PyRef> check_imports(PyFirewall& self, StrSequenceArg::Value imports) {
  PyResult<const RowTexts*> cached = RowTexts::get();
  if (!cached) return python_error();
  const RowTexts& t = **cached;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(imports.texts.size())));
  if (!list) return python_error();
  for (size_t i = 0; i < imports.texts.size(); ++i) {
    const ValidationResult r = fw::validate_import(self.state->validator, imports.texts[i]);
    PyRef status;
    PyRef reason;
    if (std::holds_alternative<fw::validation::Allowed>(r)) {
      status = PyRef::borrow(t[RowTexts::kAllowed]);
      reason = PyRef::borrow(t[RowTexts::kAllowedReason]);
    } else if (std::holds_alternative<fw::validation::Unknown>(r)) {
      status = PyRef::borrow(t[RowTexts::kUnknownStatus]);
      reason = PyRef::borrow(t[RowTexts::kUnknownReason]);
    } else {
      const bool blocked = std::holds_alternative<fw::validation::Blocked>(r);
      status = PyRef::borrow(t[blocked ? RowTexts::kBlockedStatus : RowTexts::kTyposquatStatus]);
      PyResult<PyRef> text = to_python(short_reason(r));
      if (!text) return python_error();
      reason = std::move(*text);
    }
    // The row's "import" is the element as given.
    PyRef row = PyRef::steal(PyDict_New());
    if (!row || PyDict_SetItem(row.get(), t[RowTexts::kImport], imports.items[i].get()) < 0 ||
        PyDict_SetItem(row.get(), t[RowTexts::kAllowed], is_allowed(r) ? Py_True : Py_False) < 0 ||
        PyDict_SetItem(row.get(), t[RowTexts::kStatus], status.get()) < 0 ||
        PyDict_SetItem(row.get(), t[RowTexts::kReason], reason.get()) < 0) {
      return python_error();
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list;
}

PyResult<PyRef> analyze_file(PyFirewall& self, std::string file_path) {
  if (!refuse_nul_in_path(file_path)) return python_error();
  // The file is read and judged without the interpreter lock: a large file or a slow disk does
  // not stop the host's other threads.
  auto judged = without_interpreter_lock([&]() -> std::expected<fw::FileVerdicts, std::string> {
    std::expected<std::string, std::string> source = fw::read_text_file(std::filesystem::path(file_path));
    if (!source) return std::unexpected(std::move(source.error()));
    return fw::judge_imports(self.state->validator, *source);
  });
  if (!judged) return std::unexpected(raise_file_analysis_error(judged.error()));
  PyRef violations = PyRef::steal(PyList_New(0));
  if (!violations) return python_error();
  size_t count = 0;
  for (const auto& [found, r] : judged->violations) {
    PyResult<DictBuilder> d = DictBuilder::create();
    if (!d || !d->set("import", found.module) || !d->set("line", found.line) || !d->set("status", fw::status_text(r)) ||
        !d->set("reason", long_reason(r))) {
      return python_error();
    }
    if (std::holds_alternative<fw::validation::Typosquat>(r) && !d->set("suggestion", suggestion(r))) {
      return python_error();
    }
    if (PyList_Append(violations.get(), std::move(*d).finish().get()) < 0) return python_error();
    ++count;
  }
  PyResult<DictBuilder> result = DictBuilder::create();
  if (!result || !result->set("file_path", file_path) || !result->set("imports_found", judged->imports_found) ||
      !result->set("violations", std::move(violations)) || !result->set("passed", count == 0)) {
    return python_error();
  }
  TOVIK_EVENT(log::Level::Info, fw::kLogTarget, "File analyzed", {"file", log::display(file_path)},
              {"violations", count});
  return std::move(*result).finish();
}

PyResult<PyRef> check_typosquat(PyFirewall&, std::string package_name) {
  const fw::TyposquatCheck check =
      off_lock_when_long(package_name, [&] { return fw::detect_typosquat(package_name); });
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d || !d->set("is_typosquat", check.is_typosquat) || !d->set("intended_package", check.intended_package) ||
      !d->set("similarity", check.similarity)) {
    return python_error();
  }
  return std::move(*d).finish();
}

PyResult<PyRef> blocked_patterns(const fw::Policy& policy) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(policy.blocked_patterns.size())));
  if (!list) return python_error();
  for (size_t i = 0; i < policy.blocked_patterns.size(); ++i) {
    const fw::BlockedPattern& rule = policy.blocked_patterns[i];
    PyResult<DictBuilder> d = DictBuilder::create();
    if (!d || !d->set("pattern", rule.pattern) || !d->set("reason", rule.reason) ||
        !d->set("severity", fw::severity_text(rule.severity))) {
      return python_error();
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), std::move(*d).finish().release());
  }
  return list;
}

PyResult<PyRef> policy_info(PyFirewall& self) {
  const fw::Firewall& state = *self.state;
  const fw::Policy& p = state.policy;
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d || !d->set("version", p.version) || !d->set("mode", fw::mode_name(p.mode)) ||
      !d->set("allowed_packages_count", p.allowed_packages.size()) ||
      !d->set("blocked_patterns_count", p.blocked_patterns.size()) ||
      !d->set("internal_prefixes_count", p.internal_prefixes.size()) ||
      !d->set("typo_detection_enabled", p.typo_detection.enabled) || !d->set("atlas_enabled", p.atlas.enabled) ||
      !d->set("config_source", fw::config_source_text(state.config_source)) ||
      !d->set("config_path", state.config_path)) {
    return python_error();
  }
  return std::move(*d).finish();
}

PyResult<PyRef> list_rules(PyFirewall& self) {
  const fw::Firewall& state = *self.state;
  const fw::Policy& p = state.policy;
  PyResult<PyRef> rules = blocked_patterns(p);
  if (!rules) return python_error();
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d || !d->set("allowed_packages", p.allowed_packages) || !d->set("blocked_patterns", std::move(*rules)) ||
      !d->set("internal_prefixes", p.internal_prefixes) || !d->set("policy_mode", fw::mode_text(p.mode)) ||
      !d->set("typo_detection_enabled", p.typo_detection.enabled) || !d->set("atlas_enabled", p.atlas.enabled) ||
      !d->set("version", p.version) || !d->set("config_source", fw::config_source_text(state.config_source)) ||
      !d->set("config_path", state.config_path)) {
    return python_error();
  }
  return std::move(*d).finish();
}

// ---------------------------------------------------------------------------------------------
// Entries

PyResult<PyRef> get_blocked_patterns(PyFirewall& self) { return blocked_patterns(self.state->policy); }

PyResult<PyRef> get_allowed_packages(PyFirewall& self) { return to_python(self.state->policy.allowed_packages); }

constexpr Method kCheckImport{
    "check_import", std::tuple{StrArg{"import_path"}}, BorrowKind::Shared,
    "Check if a single import is allowed.\n\n"
    "Args:\n    import_path: The import name, e.g. \"requests\" or \"os.path\".\n\n"
    "Returns:\n    dict with \"allowed\", \"status\", \"reason\" and \"suggestion\"."};
constexpr Method kCheckImports{
    "check_imports", std::tuple{StrSequenceArg{"imports"}}, BorrowKind::Shared,
    "Check multiple imports at once.\n\n"
    "Args:\n    imports: A sequence of import names.\n\n"
    "Returns:\n    list of dicts with \"import\", \"allowed\", \"status\" and \"reason\", in input order."};
constexpr Method kAnalyzeFile{
    "analyze_file", std::tuple{StrArg{"file_path"}}, BorrowKind::Shared,
    "Analyze a Python file for import violations.\n\n"
    "Args:\n    file_path: Path of the Python file to check.\n\n"
    "Returns:\n    dict with \"file_path\", \"imports_found\", \"violations\" and \"passed\".\n\n"
    "Raises:\n    RuntimeError: If the file cannot be read as UTF-8 text.\n"
    "    OSError: If the path holds a NUL character."};
constexpr Method kCheckTyposquat{
    "check_typosquat", std::tuple{StrArg{"package_name"}}, BorrowKind::Shared,
    "Check for typosquatting (misspelled package names).\n\n"
    "Args:\n    package_name: The name to compare with well-known packages.\n\n"
    "Returns:\n    dict with \"is_typosquat\", \"intended_package\" and \"similarity\"."};
constexpr Method kGetBlockedPatterns{
    "get_blocked_patterns", std::tuple{}, BorrowKind::Shared,
    "Get the list of blocked patterns.\n\n"
    "Returns:\n    list of dicts with \"pattern\", \"reason\" and \"severity\"."};
constexpr Method kGetPolicyInfo{
    "get_policy_info", std::tuple{}, BorrowKind::Shared,
    "Get policy information for debugging\n\n"
    "Returns:\n    dict with the policy's version, mode, counts, switches and where it came from."};
constexpr Method kListRules{
    "list_rules", std::tuple{}, BorrowKind::Shared,
    "List all firewall rules and policies.\n\n"
    "Returns:\n    dict with the allowed packages, blocked patterns, internal prefixes and settings."};
constexpr Method kGetAllowedPackages{
    "get_allowed_packages", std::tuple{}, BorrowKind::Shared,
    "Get the list of allowed packages.\n\n"
    "Returns:\n    list of str, the policy's entries as written."};

PyObject* policy_mode_getter(PyObject* self, void*) {
  return call_method<PyFirewall>(self, BorrowKind::Shared,
                                 [](PyFirewall& fw) { return to_python(fw::mode_text(fw.state->policy.mode)); });
}

PyObject* repr_entry(PyObject* self) {
  return call_method<PyFirewall>(self, BorrowKind::Shared, [](PyFirewall& fw) {
    return to_python(fmt::format("Firewall(project_root='{}', mode='{}')", fw.state->project_root,
                                 fw::mode_text(fw.state->policy.mode)));
  });
}

constexpr Function kNew{"__new__", std::tuple{StrArg{"project_root"}},
                        "Firewall - Python interface to the Tovik Dependency Firewall.\n\n"
                        "Validates imports against security policies, detects typosquatting,\n"
                        "and enforces dependency rules.\n\n"
                        "Example:\n"
                        "    >>> fw = Firewall(\"/path/to/project\")\n"
                        "    >>> fw.check_import(\"os.system\")[\"status\"]\n"
                        "    'blocked'\n"};

PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_constructor<PyFirewall>(kNew, args, kwargs, [&](std::string root) -> PyResult<PyRef> {
    if (!refuse_nul_in_path(root)) return python_error();
    // The policy and tables exist before the object does, so the ready line is logged first.
    // Reading the policy and building its tables touch no Python object and take a while for a
    // large policy, so the host's other threads run meanwhile; the log lines written then wait
    // for standard error without the lock as well.
    auto state =
        without_interpreter_lock([&] { return std::make_unique<fw::Firewall>(fw::build_firewall(std::move(root))); });
    PyRef object = PyRef::steal(type->tp_alloc(type, 0));
    if (!object) return python_error();
    auto* self = reinterpret_cast<PyFirewall*>(object.get());
    new (&self->binding) ThreadBinding();
    self->state = state.release();
    return object;
  });
}

void dealloc_entry(PyObject* object) {
  auto* self = reinterpret_cast<PyFirewall*>(object);
  PyTypeObject* type = Py_TYPE(object);
  // A half-built object (allocation succeeded, construction did not) has no state to release.
  if (self->state != nullptr && release_on_owner_thread(self->binding, PyFirewall::kQualifiedName, type)) {
    delete self->state;
  }
  self->state = nullptr;
  self->binding.~ThreadBinding();
  type->tp_free(object);
  Py_DECREF(type);
}

PyMethodDef kMethods[] = {
    method_row<PyFirewall, kCheckImport, check_import>(),
    method_row<PyFirewall, kCheckImports, check_imports>(),
    method_row<PyFirewall, kAnalyzeFile, analyze_file>(),
    method_row<PyFirewall, kCheckTyposquat, check_typosquat>(),
    method_row<PyFirewall, kGetBlockedPatterns, get_blocked_patterns>(),
    method_row<PyFirewall, kGetPolicyInfo, policy_info>(),
    method_row<PyFirewall, kListRules, list_rules>(),
    method_row<PyFirewall, kGetAllowedPackages, get_allowed_packages>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"policy_mode", policy_mode_getter, nullptr,
     "Get the current policy mode.\n\n"
     "Returns:\n    str: \"strict\", \"audit_only\" or \"disabled\".",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(new_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_entry)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, nullptr},  // set when the class is made
    {0, nullptr},
};

// No base-type flag: the class cannot be subclassed. Immutable like a built-in class, so no one
// can swap its constructor for one that skips the object's set-up.
PyType_Spec kSpec{"tovik_native.Firewall", sizeof(PyFirewall), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                  kSlots};

PyResult<PyTypeObject*> make_firewall_class() {
  for (PyType_Slot& slot : kSlots) {
    if (slot.slot == Py_tp_doc) slot.pfunc = const_cast<char*>(class_doc<PyFirewall, kNew>());
  }
  return type_from_spec(kSpec);
}

ClassObject firewall_class{make_firewall_class};

PyResult<PyTypeObject*> PyFirewall::type() { return firewall_class.get(); }

}  // namespace

PyResult<PyTypeObject*> firewall_type() { return PyFirewall::type(); }

}  // namespace tovik::py
