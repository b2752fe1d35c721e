// Bodies of the FastAPI scaling methods: the engine's result becomes a JSON value, then Python
// objects; engine errors become Python exceptions (an unusable policy file a ValueError).
#include "python/vurav_fastapi_scaling_methods.h"

#include "atlas/fastapi/scaling_policy_json.h"
#include "atlas/fastapi/scaling_report_json.h"
#include "python/conversion.h"
#include "python/vurav_type.h"

namespace tovik::py {

PyObject* vurav_fastapi_scaling_policy(PyObject* self, PyObject* /*unused*/) {
  return call_method<PyAtlas>(self, BorrowKind::Shared, [](PyAtlas& obj) -> PyResult<PyRef> {
    auto policy = obj.engine->fastapi_scaling_policy();
    if (!policy) return std::unexpected(raise_atlas_error(std::move(policy.error())));
    return json_to_python(atlas::fastapi::scaling_policy_to_json(*policy));
  });
}

PyObject* vurav_analyze_fastapi_scaling(PyObject* self, PyObject* /*unused*/) {
  return call_method<PyAtlas>(self, BorrowKind::Exclusive, [](PyAtlas& obj) -> PyResult<PyRef> {
    auto report = obj.engine->analyze_fastapi_scaling();
    if (!report) return std::unexpected(raise_atlas_error(std::move(report.error())));
    return json_to_python(atlas::fastapi::scaling_report_to_json(*report));
  });
}

}  // namespace tovik::py
