// The FastAPI scaling methods of `Vurav`: the engine's result becomes a JSON value, then Python
// objects; engine errors become Python exceptions (an unusable policy file a ValueError). These
// methods document only their text signatures.
#include "atlas/fastapi/scaling_policy_json.h"
#include "atlas/fastapi/scaling_report_json.h"
#include "python/conversion.h"
#include "python/vurav_type.h"

namespace tovik::py {
namespace {

// Files only, so a shared borrow.
constexpr Method kFastapiScalingPolicy{"fastapi_scaling_policy", std::tuple{}, BorrowKind::Shared};

PyResult<PyRef> fastapi_scaling_policy(PyAtlas& obj) {
  auto policy = obj.engine->fastapi_scaling_policy();
  if (!policy) return std::unexpected(raise_atlas_error(std::move(policy.error())));
  return json_to_python(atlas::fastapi::scaling_policy_to_json(*policy));
}

// May scan first, so an exclusive borrow.
constexpr Method kAnalyzeFastapiScaling{"analyze_fastapi_scaling", std::tuple{}, BorrowKind::Exclusive};

PyResult<PyRef> analyze_fastapi_scaling(PyAtlas& obj) {
  auto report = obj.engine->analyze_fastapi_scaling();
  if (!report) return std::unexpected(raise_atlas_error(std::move(report.error())));
  return json_to_python(atlas::fastapi::scaling_report_to_json(*report));
}

const MethodRows<VuravSlot> kRows{
    vurav_methods(),
    {
        {VuravSlot::FastapiScalingPolicy, method_row<PyAtlas, kFastapiScalingPolicy, fastapi_scaling_policy>()},
        {VuravSlot::AnalyzeFastapiScaling,
         method_row<PyAtlas, kAnalyzeFastapiScaling, analyze_fastapi_scaling>()},
    }};

}  // namespace
}  // namespace tovik::py
