// The JSON form of a scaling policy: one object per record, keys the field names, every field
// always present. Its keys are the policy file's keys, so the form written back as YAML reads as
// the same policy.
#pragma once

#include <nlohmann/json.hpp>

#include "atlas/fastapi/scaling_policy.h"

namespace tovik::atlas::fastapi {

nlohmann::json call_pattern_to_json(const CallPattern& pattern);
nlohmann::json scaling_policy_to_json(const FastapiScalingPolicy& policy);

}  // namespace tovik::atlas::fastapi
