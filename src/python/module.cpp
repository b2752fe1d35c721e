// The module's entry point. `PyInit_tovik_native` lets only the first interpreter of the process
// use the module, builds the module object once per process (a failed build can be retried) and
// hands the same object to every later import. `init_module` fills it in a fixed order.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "python/artifact_kind_type.h"
#include "python/calling.h"
#include "python/conversion.h"
#include "python/firewall_type.h"
#include "python/log_output_wait.h"
#include "python/module_functions.h"
#include "python/vurav_type.h"
#include "python/wait_interruption_check.h"

namespace tovik::py {

namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tovik_native",
    "Python module definition.\n\n"
    "Exposes:\n"
    "    Vurav: main class for codebase indexing\n"
    "    ArtifactKind: enumeration of artifact types\n"
    "    version(): get module version\n"
    "    init_logging(): initialise logging",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

/// The id of the first interpreter that imported the module; -1 until then, never reset.
std::atomic<int64_t> g_interpreter{-1};
/// The finished module (a reference kept for the life of the process), null until built.
std::atomic<PyObject*> g_module{nullptr};
/// Serialises builders; a waiter blocks on it with the interpreter lock released.
std::mutex g_build_mutex;

/// Appends `name` to the module's `__all__` (made on first use) and sets the attribute.
PyResult<void> add_member(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return python_error();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return python_error();
  }
  PyResult<PyRef> text = to_python(name);
  if (!text) return python_error();
  if (PyList_Append(all.get(), text->get()) < 0) return python_error();
  if (PyObject_SetAttrString(module, name, value) < 0) return python_error();
  return {};
}

PyResult<void> add_type(PyObject* module, const char* name, PyResult<PyTypeObject*> type) {
  if (!type) return python_error();
  return add_member(module, name, reinterpret_cast<PyObject*>(*type));
}

PyResult<void> init_module(PyObject* module) {
  PyResult<PyRef> version = to_python(kModuleVersion);
  if (!version || !add_member(module, "__version__", version->get())) return python_error();
  if (!add_type(module, "Vurav", vurav_type())) return python_error();
  if (!add_type(module, "ArtifactKind", artifact_kind_type())) return python_error();
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return python_error();
  for (PyMethodDef& def : module_function_defs()) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function || !add_member(module, def.ml_name, function.get())) return python_error();
  }
  if (!add_type(module, "Firewall", firewall_type())) return python_error();
  return {};
}

PyResult<PyRef> build_module() {
  install_log_output_wait();
  install_wait_interruption_check();
  PyRef module = PyRef::steal(PyModule_Create2(&kModuleDef, 1013));
  if (!module) return python_error();
  // On failure `module` is released and the next import starts again from scratch.
  if (!init_module(module.get())) return python_error();
  return module;
}

PyResult<PyRef> enter() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1 && PyErr_Occurred()) return python_error();

  int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    return std::unexpected(raise_text(PyExc_ImportError,
                                      "tovik_native does not yet support subinterpreters: it can only be "
                                      "imported by the first interpreter of the process that imported it"));
  }

  if (PyObject* cached = g_module.load(std::memory_order_acquire)) return PyRef::borrow(cached);

  // Wait for a concurrent builder without holding the interpreter lock, which it may need.
  std::unique_lock<std::mutex> lock = without_interpreter_lock([] { return std::unique_lock(g_build_mutex); });
  if (PyObject* cached = g_module.load(std::memory_order_acquire)) return PyRef::borrow(cached);

  PyResult<PyRef> module = build_module();
  if (!module) return python_error();
  g_module.store(Py_NewRef(module->get()), std::memory_order_release);
  return module;
}

}  // namespace

}  // namespace tovik::py

PyMODINIT_FUNC PyInit_tovik_native(void) { return tovik::py::guard_entry(tovik::py::enter); }
