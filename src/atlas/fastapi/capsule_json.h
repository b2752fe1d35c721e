// The JSON form of a capsule. Objects are nlohmann objects, so every object's keys come out in
// ascending byte order; scores are the exact 64-bit widening of their 32-bit values.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/fastapi/json_text_check.h"
#include "atlas/fastapi/truth_capsule.h"

namespace tovik::atlas::fastapi {

/// Writes `items` under `key` of `object`: one object per item with "span", "evidence", "score".
void serialize_capsule_items(nlohmann::json& object, std::string_view key, const std::vector<CapsuleItem>& items);

/// The capsule object: capsule_id, resolved_by, mode, strict, is_partial, endpoint, groups (eight
/// arrays), unresolved, stats. Any text that is not valid UTF-8 fails the whole value.
std::expected<nlohmann::json, FastapiJsonError> truth_capsule_to_json(const TruthCapsule& capsule);

}  // namespace tovik::atlas::fastapi
