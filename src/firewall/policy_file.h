// Reading firewall.yaml into a Policy and checking it. Unknown keys are skipped at every level,
// missing keys take their defaults, and the first problem ends the reading with the YAML
// layer's error; a file that reads but makes no sense in strict mode fails validate_policy.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/yaml/yaml_error.h"
#include "firewall/firewall_error.h"
#include "firewall/policy.h"

namespace tovik::firewall {

/// Text with no document reads as an empty mapping (every key at its default).
std::expected<Policy, core::yaml::YamlError> parse_policy_yaml(std::string_view text);

/// Strict mode needs allowed packages, and no allowed entry may be blank. Errors are
/// `PolicyError` with config_path "config".
std::expected<void, FirewallError> validate_policy(const Policy& policy);

/// Reads `path` as UTF-8, parses and validates it: `PolicyError` (path, the system's text) when
/// it cannot be read, `YamlParse` when it does not parse, validate_policy's error otherwise.
/// Given `project_root` (a folder `path` lies below), a file that leads out of it is unreadable.
std::expected<Policy, FirewallError> load_policy_file(const std::filesystem::path& path,
                                                      const std::filesystem::path& project_root = {});

}  // namespace tovik::firewall
