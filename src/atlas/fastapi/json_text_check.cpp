// The UTF-8 check over a whole JSON value.
#include "atlas/fastapi/json_text_check.h"

#include "core/text.h"

namespace tovik::atlas::fastapi {
namespace {

// Walks the value depth-first and stops at the first bad text. Strings are checked directly,
// object keys as well as members, while numbers, booleans and null pass.
bool valid_texts(const nlohmann::json& value) {
  if (value.is_string()) return core::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const nlohmann::json& element : value) {
      if (!valid_texts(element)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!core::is_valid_utf8(key) || !valid_texts(member)) return false;
    }
  }
  return true;
}

}  // namespace

// Takes the value by value and hands it back unchanged, or refuses it whole.
std::expected<nlohmann::json, FastapiJsonError> checked_texts(nlohmann::json value) {
  if (!valid_texts(value)) return std::unexpected(FastapiJsonError{kInvalidTextUtf8});
  return value;
}

}  // namespace tovik::atlas::fastapi
