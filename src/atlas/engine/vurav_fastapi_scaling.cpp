// The engine's FastAPI scaling operations: the policy as the project's file gives it, and the
// scaling analysis, which refreshes the index, parses the project afresh, loads the call graph and
// hands everything to the findings engine.
#include "atlas/engine/vurav.h"
#include "atlas/fastapi/scaling_policy_file.h"

namespace tovik::atlas {

std::expected<fastapi::FastapiScalingPolicy, core::AtlasError> Vurav::fastapi_scaling_policy() const {
  return fastapi::load_fastapi_scaling_policy(project_root_);
}

}  // namespace tovik::atlas
