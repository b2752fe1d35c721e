// One project's firewall: the policy in force (from <root>/.tovik/firewall.yaml, or the
// production defaults when that file is missing or unusable), the lookup tables built from it,
// and where the policy came from. Built once, never changed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "firewall/import_validator.h"
#include "firewall/policy.h"

namespace tovik::firewall {

inline constexpr std::string_view kLogTarget = "tovik_native::firewall";

enum class ConfigSource : uint8_t { File, ProductionDefaults };

/// "file" or "production_defaults".
std::string_view config_source_text(ConfigSource source);

struct Firewall {
  /// The constructor's argument as given: not checked, not made absolute.
  std::string project_root;
  Policy policy;
  ImportValidator validator;
  /// File only when the policy file was read and passed validation.
  ConfigSource config_source = ConfigSource::ProductionDefaults;
  /// The policy file as text when `config_source` is File, else empty.
  std::string config_path;
};

/// `project_root` joined with ".tovik" and "firewall.yaml" by plain path joining.
std::filesystem::path policy_path(std::string_view project_root);

/// Loads the policy (a failure logs one WARN line and takes the production defaults), builds
/// the tables and logs INFO "Firewall initialized". Cannot fail.
Firewall build_firewall(std::string project_root);

}  // namespace tovik::firewall
