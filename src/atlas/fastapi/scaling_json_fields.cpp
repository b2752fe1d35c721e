// Field writers of the scaling JSON forms. Building values can throw only std::bad_alloc, which
// the Python boundary turns into MemoryError.
#include "atlas/fastapi/scaling_json_fields.h"

namespace tovik::atlas::fastapi {

// Indexing an object adds the key or replaces its value, so writing the same key twice keeps only
// the last value.
void serialize_str_field(nlohmann::json& object, std::string_view key, std::string_view value) {
  object[std::string(key)] = std::string(value);
}

void serialize_optional_str_field(nlohmann::json& object, std::string_view key,
                                  const std::optional<std::string>& value) {
  // Both branches are built as JSON values so the conditional has a single type; an absent string
  // becomes null rather than being left out.
  object[std::string(key)] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// An absent count is written as null, not 0, so a check that does not run stays distinct from a
// limit of zero.
void serialize_optional_uint_field(nlohmann::json& object, std::string_view key, const std::optional<uint64_t>& value) {
  object[std::string(key)] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void serialize_bool_field(nlohmann::json& object, std::string_view key, bool value) {
  object[std::string(key)] = value;
}

// An empty vector still writes an empty array, never null.
void serialize_str_list_field(nlohmann::json& object, std::string_view key, const std::vector<std::string>& values) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& v : values) array.push_back(v);
  object[std::string(key)] = std::move(array);
}

void serialize_severity_field(nlohmann::json& object, std::string_view key, ScalingSeverity severity) {
  // The text comes from severity_text, so the JSON spells a severity exactly as the policy file
  // does.
  object[std::string(key)] = std::string(severity_text(severity));
}

// It returns a value instead of setting a key, so the scope list writer reuses it for each
// element.
nlohmann::json serialize_scope_kind(ScopeKind scope) { return std::string(scope_text(scope)); }

void serialize_scope_list_field(nlohmann::json& object, std::string_view key, const std::vector<ScopeKind>& scopes) {
  nlohmann::json array = nlohmann::json::array();
  for (ScopeKind s : scopes) array.push_back(serialize_scope_kind(s));
  object[std::string(key)] = std::move(array);
}

}  // namespace tovik::atlas::fastapi
