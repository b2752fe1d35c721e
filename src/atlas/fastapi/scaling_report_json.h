// The JSON form of a scaling report: one object per record, keys the field names, every field
// always present (absent values null, empty lists empty arrays). The object type keeps keys in byte
// order, so Python sees every dict's keys sorted.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/fastapi/scaling_report.h"

namespace tovik::atlas::fastapi {

nlohmann::json scaling_report_to_json(const FastapiScalingReport& report);

// One writer per list of the report; each adds its key to `object` with an array of objects.
void serialize_lifespan_map(nlohmann::json& object, const std::vector<LifespanMapEntry>& entries);
void serialize_middleware_stack(nlohmann::json& object, const std::vector<MiddlewareStackEntry>& entries);
void serialize_side_effects(nlohmann::json& object, const std::vector<SideEffect>& entries);
void serialize_auth_wiring(nlohmann::json& object, const std::vector<AuthWiring>& entries);
void serialize_external_calls(nlohmann::json& object, const std::vector<PatternCallHit>& entries);
void serialize_db_queries(nlohmann::json& object, const std::vector<PatternCallHit>& entries);
void serialize_db_patterns(nlohmann::json& object, const std::vector<DbPatternHit>& entries);
void serialize_env_links(nlohmann::json& object, const std::vector<PatternCallHit>& entries);
void serialize_config_env_links(nlohmann::json& object, const std::vector<ConfigEnvLink>& entries);
void serialize_test_links(nlohmann::json& object, const std::vector<EndpointTestLink>& entries);

}  // namespace tovik::atlas::fastapi
