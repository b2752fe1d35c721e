// The firewall's verdict on one import name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "firewall/firewall_error.h"

namespace tovik::firewall {

namespace validation {
struct Allowed {};
/// Holds the BlockedPattern error (import name, rule pattern, rule reason); its message is the
/// "blocked" reason shown to the caller.
struct Blocked { FirewallError error; };
/// `intended` is the package the name is taken to mean, e.g. "requests" for "reqeusts".
struct Typosquat { std::string intended; uint64_t distance = 0; };
struct Unknown {};
}  // namespace validation

using ValidationResult =
    std::variant<validation::Allowed, validation::Blocked, validation::Typosquat, validation::Unknown>;

/// "allowed", "blocked", "typosquat" or "unknown".
std::string_view status_text(const ValidationResult& result);

}  // namespace tovik::firewall
