// JSON field helpers.
#include "atlas/records/json_fields.h"

#include <string>

namespace tovik::atlas {

void serialize_uint_field(nlohmann::json& object, std::string_view key, uint64_t value) {
  // A null value becomes an empty object first; any other non-object returns untouched below.
  if (object.is_null()) object = nlohmann::json::object();
  if (!object.is_object()) return;
  object[std::string(key)] = value;
}

}  // namespace tovik::atlas
