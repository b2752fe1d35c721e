// The class `Vurav`: constructor, release, `__repr__`/`__str__`, the `project_root` property and
// the class object, whose method table the methods files fill. Every entry is a body that sees
// the object and converted C++ arguments; calling.h does the matching, the owner-thread check and
// the borrow around it.
#include "python/vurav_type.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <new>

#include "core/logging.h"
#include "core/path_nul.h"
#include "python/conversion.h"

namespace tovik::py {

namespace {

constexpr std::string_view kLogTarget = "tovik_native";

// ---------------------------------------------------------------------------------------------
// Construction and release

constexpr Function kNew{"__new__", std::tuple{StrArg{"project_root"}},
                        "Vurav - Python interface to the Tovik codebase indexing system.\n\n"
                        "Scans Python projects, extracts symbols (functions, classes, endpoints) and\n"
                        "stores them in SQLite for fast retrieval.\n\n"
                        "Example:\n"
                        "    >>> atlas = Vurav(\"/path/to/project\")\n"
                        "    >>> atlas.scan()\n"
                        "    >>> results = atlas.search(\"calculate_tax\")\n\n"
                        "Thread safety:\n"
                        "    An instance is bound to the thread that created it, because the database\n"
                        "    connection cannot be shared between threads. This suits the common\n"
                        "    single-threaded use."};

PyObject* vurav_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_constructor<PyAtlas>(
      kNew, args, kwargs, [&](std::string project_root) -> PyResult<PyRef> {
        // Any failure to stat the path, a NUL character included, means the project is not there;
        // the system's own error text is not shown.
        struct stat status {};
        if (core::holds_nul(project_root) || ::stat(project_root.c_str(), &status) != 0) {
          return std::unexpected(raise_core_error(
              core::CoreError::make(core::CoreErrorKind::ProjectNotFound, project_root)));
        }
        // Opening may wait (for the index folder's turn, for SQLite's lock): other threads run
        // meanwhile.
        auto opened = without_interpreter_lock([&] { return atlas::Vurav::open(std::filesystem::path(project_root)); });
        if (!opened) return std::unexpected(raise_atlas_error(std::move(opened.error())));
        auto engine = std::make_unique<atlas::Vurav>(std::move(*opened));
        TOVIK_EVENT(core::log::Level::Info, kLogTarget, "Vurav initialized", {"project", project_root});

        // On failure `engine` goes out of scope here, closing the connection.
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return python_error();
        auto* obj = reinterpret_cast<PyAtlas*>(self);
        new (&obj->binding) ThreadBinding();
        new (&obj->project_root) std::string(std::move(project_root));
        new (&obj->engine) std::unique_ptr<atlas::Vurav>(std::move(engine));
        return PyRef::steal(self);
      });
}

void vurav_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<PyAtlas*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (!obj->binding.initialised()) {
    // Allocated by other code without the constructor: its members were never built.
    type->tp_free(self);
    Py_DECREF(type);
    return;
  }
  if (!release_on_owner_thread(obj->binding, PyAtlas::kQualifiedName, type)) {
    // The connection belongs to the owner thread; closing it here is not allowed, so it stays
    // open for the life of the process.
    (void)obj->engine.release();
  }
  obj->engine.~unique_ptr();
  obj->project_root.~basic_string();
  obj->binding.~ThreadBinding();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------------
// repr, str and project_root

PyObject* vurav_repr(PyObject* self) {
  return call_method<PyAtlas>(self, BorrowKind::Shared, [](PyAtlas& obj) -> PyResult<PyRef> {
    return to_python(fmt::format("Vurav(project_root='{}')", obj.project_root));
  });
}

PyObject* get_project_root(PyObject* self, void* /*closure*/) {
  return call_method<PyAtlas>(self, BorrowKind::Shared,
                              [](PyAtlas& obj) -> PyResult<PyRef> { return to_python(obj.project_root); });
}

// ---------------------------------------------------------------------------------------------
// Type object

PyGetSetDef kGetSet[] = {
    {"project_root", get_project_root, nullptr,
     "Get the project root path.\n\n"
     "Returns:\n"
     "    str: The project root exactly as passed to the constructor.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, nullptr},  // set when the class is made
    {Py_tp_new, reinterpret_cast<void*>(vurav_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(vurav_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(vurav_repr)},
    {Py_tp_str, reinterpret_cast<void*>(vurav_repr)},
    {Py_tp_methods, nullptr},  // set when the class is made
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tovik_native.Vurav",
    sizeof(PyAtlas),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

PyResult<PyTypeObject*> make_vurav_class() {
  PyResult<PyMethodDef*> methods = vurav_methods().finish();
  if (!methods) return python_error();
  for (PyType_Slot& slot : kSlots) {
    if (slot.slot == Py_tp_methods) slot.pfunc = *methods;
    if (slot.slot == Py_tp_doc) slot.pfunc = const_cast<char*>(class_doc<PyAtlas, kNew>());
  }
  return type_from_spec(kSpec);
}

ClassObject vurav_class{make_vurav_class};

}  // namespace

MethodTable<VuravSlot>& vurav_methods() {
  static MethodTable<VuravSlot> table;
  return table;
}

PyResult<PyTypeObject*> vurav_type() { return vurav_class.get(); }

PyResult<PyTypeObject*> PyAtlas::type() { return vurav_type(); }

}  // namespace tovik::py
