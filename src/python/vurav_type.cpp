// `Vurav`: constructor, release, `__repr__`/`__str__`, the `project_root` property, `scan`,
// `search` and the methods that read the index without refreshing it. Every entry is a table row
// plus a body that sees the object and converted C++ arguments; calling.h does the matching, the
// owner-thread check and the borrow around it.
#include "python/vurav_type.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <new>

#include "core/logging.h"
#include "python/conversion.h"
#include "python/vurav_scan_methods.h"
#include "python/vurav_fastapi_scaling_methods.h"
#include "python/vurav_span_methods.h"

namespace tovik::py {

namespace {

constexpr std::string_view kLogTarget = "tovik_native";

// ---------------------------------------------------------------------------------------------
// Construction and release

const Signature kNewSignature{"Vurav.__new__", std::tuple{StrArg{"project_root"}}};

PyObject* vurav_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_function(
      kNewSignature, CallArguments::from_tuple(args, kwargs), [&](std::string project_root) -> PyResult<PyRef> {
        // Any failure to stat the path, a NUL character included, means the project is not there;
        // the system's own error text is not shown.
        struct stat status {};
        if (project_root.find('\0') != std::string::npos || ::stat(project_root.c_str(), &status) != 0) {
          return std::unexpected(raise_core_error(
              core::CoreError::make(core::CoreErrorKind::ProjectNotFound, project_root)));
        }
        auto opened = atlas::Vurav::open(std::filesystem::path(project_root));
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
// Scan and search (exclusive: both may rebuild the index)

PyResult<PyRef> scan_stats_dict(const atlas::ScanStats& stats) {
  PyResult<DictBuilder> by_kind = DictBuilder::create();
  if (!by_kind) return python_error();
  for (const auto& [kind, n] : stats.artifacts_by_kind) {
    if (!by_kind->set(kind, n)) return python_error();
  }
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d) return python_error();
  if (!d->set("files_scanned", stats.files_scanned) || !d->set("files_parsed", stats.files_parsed) ||
      !d->set("files_failed", stats.files_failed) || !d->set("files_skipped", stats.files_skipped) ||
      !d->set("files_cached", stats.files_cached) || !d->set("artifacts_found", stats.artifacts_found) ||
      !d->set("artifacts_by_kind", std::move(*by_kind).finish())) {
    return python_error();
  }
  return std::move(*d).finish();
}

PyResult<PyRef> failed_files_list(const std::vector<atlas::FailedFile>& failed) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(failed.size())));
  if (!list) return python_error();
  for (size_t i = 0; i < failed.size(); ++i) {
    PyResult<DictBuilder> d = DictBuilder::create();
    if (!d || !d->set("path", failed[i].path) || !d->set("error", failed[i].error)) return python_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), std::move(*d).finish().release());
  }
  return list;
}

PyObject* scan(PyObject* self, PyObject* /*unused*/) {
  return call_method<PyAtlas>(self, BorrowKind::Exclusive, [](PyAtlas& obj) -> PyResult<PyRef> {
    auto stats = obj.engine->scan();
    if (!stats) return std::unexpected(raise_atlas_error(std::move(stats.error())));
    PyResult<PyRef> stats_dict = scan_stats_dict(*stats);
    if (!stats_dict) return python_error();
    PyResult<PyRef> failed = failed_files_list(stats->failed_files);
    if (!failed) return python_error();
    PyResult<DictBuilder> d = DictBuilder::create();
    if (!d) return python_error();
    if (!d->set("stats", std::move(*stats_dict)) || !d->set("artifacts_found", stats->artifacts_found) ||
        !d->set("files_scanned", stats->files_scanned) || !d->set("files_parsed", stats->files_parsed) ||
        !d->set("files_failed", stats->files_failed) || !d->set("duration_ms", stats->duration_ms) ||
        !d->set("failed_files", std::move(*failed))) {
      return python_error();
    }
    TOVIK_EVENT(core::log::Level::Info, kLogTarget, "Scan complete", {"artifacts", stats->artifacts_found},
                {"files", stats->files_scanned});
    return std::move(*d).finish();
  });
}

constexpr uint64_t kDefaultSearchLimit = 100;

const MethodSpec kSearch{
    Signature{"Vurav.search", std::tuple{StrArg{"query"}, OptionalU64Arg{"limit", kDefaultSearchLimit}}},
    BorrowKind::Exclusive};

PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<PyAtlas>(
      self, kSearch, args, nargs, kwnames, [](PyAtlas& obj, std::string query, uint64_t limit) -> PyResult<PyRef> {
        auto found = obj.engine->search(query, limit);
        if (!found) return std::unexpected(raise_atlas_error(std::move(found.error())));
        TOVIK_EVENT(core::log::Level::Debug, kLogTarget, "Search completed", {"query", query},
                    {"results", found->size()});
        return artifacts_to_dicts(*found);
      });
}

// ---------------------------------------------------------------------------------------------
// Index reads

PyObject* count(PyObject* self, PyObject* /*unused*/) {
  return call_method<PyAtlas>(self, BorrowKind::Shared, [](PyAtlas& obj) -> PyResult<PyRef> {
    auto n = obj.engine->repository().count_artifacts();
    if (!n) return std::unexpected(raise_atlas_error(std::move(n.error())));
    return to_python(*n);
  });
}

PyObject* health(PyObject* self, PyObject* /*unused*/) {
  return call_method<PyAtlas>(self, BorrowKind::Shared, [](PyAtlas& obj) -> PyResult<PyRef> {
    auto n = obj.engine->repository().count_artifacts();
    if (!n) return std::unexpected(raise_atlas_error(std::move(n.error())));
    auto last_scan = obj.engine->repository().last_scan_time();
    if (!last_scan) return std::unexpected(raise_atlas_error(std::move(last_scan.error())));
    PyResult<DictBuilder> dict = DictBuilder::create();
    if (!dict) return python_error();
    // The status looks at the count only: an old or missing scan plays no part.
    if (!dict->set("artifact_count", *n) || !dict->set("last_scan", *last_scan) ||
        !dict->set("db_path", obj.engine->db_path()) || !dict->set("status", *n > 0 ? "healthy" : "needs_scan")) {
      return python_error();
    }
    return std::move(*dict).finish();
  });
}

// ---------------------------------------------------------------------------------------------
// Type object

// TODO: the rows of the pattern, impact, dependency, duplicate, cycle and FastAPI methods join this
// table, in the class's method order, as their bindings are written.
PyMethodDef kMethods[] = {
    {"scan", scan, METH_NOARGS,
     "scan($self)\n--\n\n"
     "Scan the project and index all Python files.\n\n"
     "Walks the project's Python files (honouring the ignore rules and the access check), parses\n"
     "them and rebuilds the index.\n\n"
     "Returns:\n"
     "    dict: stats (per-counter dict with artifacts_by_kind), artifacts_found, files_scanned,\n"
     "    files_parsed, files_failed, duration_ms and failed_files (path and error per file).\n\n"
     "Raises:\n"
     "    RuntimeError: If the index cannot be written.\n"
     "    OSError: If the project cannot be walked."},
    {"search", as_method(search), METH_FASTCALL | METH_KEYWORDS,
     "search($self, query, limit=None)\n--\n\n"
     "Search for artifacts by symbol name.\n\n"
     "Brings the index up to date first (which may run a full scan), then matches the query\n"
     "against symbol names, qualified names, module paths and file paths.\n\n"
     "Args:\n"
     "    query: Text to look for.\n"
     "    limit: Maximum number of results (default 100).\n\n"
     "Returns:\n"
     "    list[dict]: Matching artifacts, best matches first.\n\n"
     "Raises:\n"
     "    RuntimeError: If the index cannot be read or refreshed."},
    {"search_by_feature", as_method(vurav_search_by_feature), METH_FASTCALL | METH_KEYWORDS,
     "search_by_feature($self, feature)\n--\n\n"
     "Search for artifacts by feature name.\n\n"
     "Brings the index up to date first (which may run a full scan), then lists every artifact\n"
     "whose feature, or whose kind (such as \"endpoint\"), equals the argument exactly.\n\n"
     "Args:\n"
     "    feature: Feature name (e.g. \"payments\") or artifact kind.\n\n"
     "Returns:\n"
     "    list[dict]: Matching artifacts ordered by file path, then first line.\n\n"
     "Raises:\n"
     "    RuntimeError: If the index cannot be read or refreshed."},
    {"count", count, METH_NOARGS,
     "count($self)\n--\n\n"
     "Get the count of indexed artifacts.\n\n"
     "Counts the rows of the index without refreshing it.\n\n"
     "Returns:\n"
     "    int: Number of artifacts in the index.\n\n"
     "Raises:\n"
     "    RuntimeError: If the database query fails."},
    {"health", health, METH_NOARGS,
     "health($self)\n--\n\n"
     "Get health status of the Vurav index.\n\n"
     "Reports the number of indexed artifacts, the time of the last completed scan and the\n"
     "database path.\n\n"
     "Returns:\n"
     "    dict: artifact_count (int), last_scan (int Unix seconds or None), db_path (str) and\n"
     "    status (\"healthy\" when artifacts are indexed, otherwise \"needs_scan\").\n\n"
     "Raises:\n"
     "    RuntimeError: If the database query fails."},
    {"glob_python_files", as_method(vurav_glob_python_files), METH_FASTCALL | METH_KEYWORDS,
     "glob_python_files($self, pattern, limit=None)\n--\n\n"},
    {"grep_spans", as_method(vurav_grep_spans), METH_FASTCALL | METH_KEYWORDS,
     "grep_spans($self, query, limit=None, path_glob=None)\n--\n\n"},
    {"read_span", as_method(vurav_read_span), METH_FASTCALL | METH_KEYWORDS,
     "read_span($self, file_path, line_start, line_end, max_bytes=None)\n--\n\n"},
    {"search_spans", as_method(vurav_search_spans), METH_FASTCALL | METH_KEYWORDS,
     "search_spans($self, query, limit=None)\n--\n\n"},
    {"fastapi_scaling_policy", vurav_fastapi_scaling_policy, METH_NOARGS, "fastapi_scaling_policy($self)\n--\n\n"},
    {"analyze_fastapi_scaling", vurav_analyze_fastapi_scaling, METH_NOARGS, "analyze_fastapi_scaling($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"project_root", get_project_root, nullptr,
     "Get the project root path.\n\n"
     "Returns:\n"
     "    str: The project root exactly as passed to the constructor.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Vurav(project_root)\n--\n\n"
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
                    "    single-threaded use.")},
    {Py_tp_new, reinterpret_cast<void*>(vurav_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(vurav_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(vurav_repr)},
    {Py_tp_str, reinterpret_cast<void*>(vurav_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "builtins.Vurav",
    sizeof(PyAtlas),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

PyResult<PyTypeObject*> vurav_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyObject* made = PyType_FromSpec(&kSpec);
    if (made == nullptr) return python_error();
    type = reinterpret_cast<PyTypeObject*>(made);
  }
  return type;
}

PyResult<PyTypeObject*> PyAtlas::type() { return vurav_type(); }

}  // namespace tovik::py
