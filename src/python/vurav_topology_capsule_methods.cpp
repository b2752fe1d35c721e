// The FastAPI endpoint methods of `Vurav`: analyze_fastapi_router_topology and
// fastapi_truth_capsule. Both take the object exclusively (they may scan) and return their result
// through its JSON form, so every dict has its keys in sorted order; they document only their
// text signatures. The capsule takes keyword arguments only; they are read after the exclusive
// borrow is taken, one by one in the request's field order, so the first wrong keyword in that
// order decides the error; keywords it does not know are ignored.
#include "atlas/fastapi/capsule_json.h"
#include "atlas/fastapi/router_topology_json.h"
#include "atlas/fastapi/truth_capsule.h"
#include "python/conversion.h"
#include "python/vurav_type.h"

namespace tovik::py {
namespace {


/// The value of `key` in `kwargs` (borrowed), or null when absent; null with an exception set
/// only on a lookup failure, which `*failed` reports.
PyObject* keyword(PyObject* kwargs, const char* key, bool* failed) {
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) {
    *failed = true;
    return nullptr;
  }
  PyObject* value = PyDict_GetItemWithError(kwargs, name.get());
  *failed = value == nullptr && PyErr_Occurred() != nullptr;
  return value;
}

/// Reads a keyword into `target` with `param`'s conversion (absent or None keeps the default).
template <class Param>
PyResult<void> read_keyword(PyObject* kwargs, const Param& param, typename Param::Value& target) {
  bool failed = false;
  PyObject* value = keyword(kwargs, param.name, &failed);
  if (failed) return python_error();
  if (value == nullptr || value == Py_None) return {};
  auto converted = param.convert(value);
  if (!converted) return python_error();
  target = std::move(*converted);
  return {};
}

/// A flag keyword: only True and False are accepted (an int such as 1 is refused).
PyResult<void> read_flag(PyObject* kwargs, const char* name, bool& target) {
  bool failed = false;
  PyObject* value = keyword(kwargs, name, &failed);
  if (failed) return python_error();
  if (value == nullptr || value == Py_None) return {};
  if (!PyBool_Check(value)) return std::unexpected(raise_cast_error(name, value, "PyBool"));
  target = value == Py_True;
  return {};
}

PyResult<atlas::fastapi::TruthCapsuleRequest> read_request(PyObject* kwargs) {
  atlas::fastapi::TruthCapsuleRequest request;
  auto text = [&](const char* name, std::optional<std::string>& target) {
    return read_keyword(kwargs, OptionalStrArg{name}, target);
  };
  auto count = [&](const char* name, uint64_t& target) {
    return read_keyword(kwargs, OptionalU64Arg{name, target}, target);
  };
  std::optional<std::string> mode;
  if (!text("method", request.method) || !text("path", request.path) ||
      !text("operation_id", request.operation_id) ||
      !text("handler_qualified_name", request.handler_qualified_name) || !text("mode", mode) ||
      !read_flag(kwargs, "strict", request.strict) || !count("max_spans", request.max_spans) ||
      !count("max_dependency_depth", request.max_dependency_depth) ||
      !count("max_call_depth", request.max_call_depth) || !count("max_call_nodes", request.max_call_nodes) ||
      !read_flag(kwargs, "include_snippets", request.include_snippets) ||
      !count("snippet_max_lines", request.snippet_max_lines)) {
    return python_error();
  }
  if (mode) request.mode = std::move(*mode);
  return request;
}

PyResult<PyRef> json_result(std::expected<nlohmann::json, atlas::fastapi::FastapiJsonError> json) {
  if (!json) return std::unexpected(raise_core_error(json_error_to_core_error(json.error().message)));
  return json_to_python(*json);
}

constexpr Method kAnalyzeFastapiRouterTopology{"analyze_fastapi_router_topology", std::tuple{},
                                               BorrowKind::Exclusive};

PyResult<PyRef> analyze_fastapi_router_topology(PyAtlas& obj) {
  auto topology = obj.engine->analyze_fastapi_router_topology();
  if (!topology) return std::unexpected(raise_atlas_error(std::move(topology.error())));
  return json_result(atlas::fastapi::router_topology_to_json(*topology));
}

constexpr Method kFastapiTruthCapsule{"fastapi_truth_capsule", std::tuple{VarKeywordsArg{"kwargs"}},
                                      BorrowKind::Exclusive};

PyResult<PyRef> fastapi_truth_capsule(PyAtlas& obj, PyRef kwargs) {
  auto request = read_request(kwargs.get());
  if (!request) return python_error();
  auto capsule = obj.engine->fastapi_truth_capsule(*request);
  if (!capsule) return std::unexpected(raise_atlas_error(std::move(capsule.error())));
  return json_result(atlas::fastapi::truth_capsule_to_json(*capsule));
}

const MethodRows<VuravSlot> kRows{
    vurav_methods(),
    {
        {VuravSlot::AnalyzeFastapiRouterTopology,
         method_row<PyAtlas, kAnalyzeFastapiRouterTopology, analyze_fastapi_router_topology>()},
        {VuravSlot::FastapiTruthCapsule, method_row<PyAtlas, kFastapiTruthCapsule, fastapi_truth_capsule>()},
    }};

}  // namespace
}  // namespace tovik::py
