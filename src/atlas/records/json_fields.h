// Small helpers for building JSON results field by field.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik::atlas {

/// Sets `key` of `object` to `value` as a JSON unsigned integer, replacing what the key held.
/// `object` is a JSON object (a null value becomes one); any other value is left unchanged.
void serialize_uint_field(nlohmann::json& object, std::string_view key, uint64_t value);

}  // namespace tovik::atlas
