// The built-in production policy, used whenever firewall.yaml is missing or unusable.
#pragma once

#include "firewall/policy.h"

namespace tovik::firewall {

/// A fresh copy of the production policy: version "2.0", strict, 120 allowed packages, 27
/// blocked rules, 8 known misspellings, internal prefixes "app.", "src.", "lib.".
Policy production_default_policy();

}  // namespace tovik::firewall
