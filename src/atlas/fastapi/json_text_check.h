// The last step of turning a FastAPI result into JSON: every text of the value must be UTF-8, or
// the whole value is refused (the Python boundary would fail on it half-way otherwise).
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace tovik::atlas::fastapi {

/// Why a FastAPI result could not become JSON.
struct FastapiJsonError {
  /// e.g. "text contains invalid UTF-8 characters".
  std::string message;
};

inline constexpr const char* kInvalidTextUtf8 = "text contains invalid UTF-8 characters";

/// `value` unchanged when every string in it, object keys included, is valid UTF-8.
std::expected<nlohmann::json, FastapiJsonError> checked_texts(nlohmann::json value);

}  // namespace tovik::atlas::fastapi
