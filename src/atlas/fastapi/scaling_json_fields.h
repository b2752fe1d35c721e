// Field writers of the scaling JSON forms (the policy and the report): each sets one key of a JSON
// object to one value's form. Every field is always written: an absent optional value is null, an
// empty list an empty array. Counts use `serialize_uint_field` (records/json_fields.h). The object
// type keeps its keys in byte order, so the order in which fields are written does not show.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/fastapi/scaling_policy.h"
#include "atlas/records/json_fields.h"

namespace tovik::atlas::fastapi {

void serialize_str_field(nlohmann::json& object, std::string_view key, std::string_view value);
/// A string, or null when absent.
void serialize_optional_str_field(nlohmann::json& object, std::string_view key,
                                  const std::optional<std::string>& value);
/// A count, or null when absent.
void serialize_optional_uint_field(nlohmann::json& object, std::string_view key, const std::optional<uint64_t>& value);
void serialize_bool_field(nlohmann::json& object, std::string_view key, bool value);
void serialize_str_list_field(nlohmann::json& object, std::string_view key, const std::vector<std::string>& values);
/// "Critical", "High", "Medium" or "Low".
void serialize_severity_field(nlohmann::json& object, std::string_view key, ScalingSeverity severity);
/// A scope's JSON value: "endpoint", ..., "background_task".
nlohmann::json serialize_scope_kind(ScopeKind scope);
/// An array of scope strings.
void serialize_scope_list_field(nlohmann::json& object, std::string_view key, const std::vector<ScopeKind>& scopes);

}  // namespace tovik::atlas::fastapi
