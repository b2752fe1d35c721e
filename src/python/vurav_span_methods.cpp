// Bodies of the line-level `Vurav` methods. The engine opens the log scopes and reports its own
// errors; here the arguments get their defaults, span lists become dicts with their keys in sorted
// order (the JSON form's order, built without the JSON value) and errors become Python exceptions.
#include "python/vurav_span_methods.h"

#include "atlas/records/span_hit.h"
#include "python/conversion.h"
#include "python/vurav_type.h"

namespace tovik::py {
namespace {

constexpr uint64_t kDefaultSpanLimit = 10;
constexpr uint64_t kDefaultMaxBytes = 8192;

const MethodSpec kGrepSpans{
    Signature{"Vurav.grep_spans", std::tuple{StrArg{"query"}, OptionalU64Arg{"limit", kDefaultSpanLimit},
                                             OptionalStrArg{"path_glob"}}},
    BorrowKind::Shared};

const MethodSpec kSearchSpans{
    Signature{"Vurav.search_spans", std::tuple{StrArg{"query"}, OptionalU64Arg{"limit", kDefaultSpanLimit}}},
    BorrowKind::Exclusive};

const MethodSpec kReadSpan{
    Signature{"Vurav.read_span", std::tuple{StrArg{"file_path"}, U64Arg{"line_start"}, U64Arg{"line_end"},
                                            OptionalU64Arg{"max_bytes", kDefaultMaxBytes}}},
    BorrowKind::Shared};

const MethodSpec kGlobPythonFiles{
    Signature{"Vurav.glob_python_files", std::tuple{StrArg{"pattern"}, OptionalU64Arg{"limit", kDefaultSpanLimit}}},
    BorrowKind::Shared};

PyResult<PyRef> spans_result(std::expected<std::vector<atlas::SpanHit>, core::AtlasError> hits) {
  if (!hits) return std::unexpected(raise_atlas_error(std::move(hits.error())));
  return spans_to_python(*hits);
}

}  // namespace

PyObject* vurav_grep_spans(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<PyAtlas>(self, kGrepSpans, args, nargs, kwnames,
                              [](PyAtlas& obj, std::string query, uint64_t limit,
                                 std::optional<std::string> path_glob) -> PyResult<PyRef> {
                                return spans_result(obj.engine->grep_spans(query, limit, path_glob));
                              });
}

PyObject* vurav_search_spans(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<PyAtlas>(self, kSearchSpans, args, nargs, kwnames,
                              [](PyAtlas& obj, std::string query, uint64_t limit) -> PyResult<PyRef> {
                                return spans_result(obj.engine->search_spans(query, limit));
                              });
}

PyObject* vurav_read_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<PyAtlas>(
      self, kReadSpan, args, nargs, kwnames,
      [](PyAtlas& obj, std::string file_path, uint64_t line_start, uint64_t line_end,
         uint64_t max_bytes) -> PyResult<PyRef> {
        auto text = obj.engine->read_span(file_path, line_start, line_end, max_bytes);
        if (!text) return std::unexpected(raise_atlas_error(std::move(text.error())));
        return to_python(*text);
      });
}

PyObject* vurav_glob_python_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method<PyAtlas>(self, kGlobPythonFiles, args, nargs, kwnames,
                              [](PyAtlas& obj, std::string pattern, uint64_t limit) -> PyResult<PyRef> {
                                auto paths = obj.engine->glob_python_files(pattern, limit);
                                if (!paths) return std::unexpected(raise_atlas_error(std::move(paths.error())));
                                return to_python(*paths);
                              });
}

}  // namespace tovik::py
