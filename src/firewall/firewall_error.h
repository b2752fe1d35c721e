// FirewallError: the one error type of the dependency firewall, nine kinds in a fixed order,
// each rendering one message template. None reaches Python as an exception: a blocked import
// shows its message as the result's reason, a policy failure shows it in the constructor's
// WARN line.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tovik::firewall {

namespace firewall_errors {
/// An import name blocked by a policy rule (not the rule record of the same name).
struct BlockedPattern { std::string package; std::string pattern; std::string reason; };
struct Typosquat { std::string package; std::string intended; uint64_t distance = 0; };
struct InternalNotFound { std::string module; std::vector<std::string> suggestions; };
/// `config_path` is the policy file as displayed, or "config" for a policy that fails validation.
struct PolicyError { std::string config_path; std::string reason; };
struct AnalysisError { std::string file; std::string reason; };
struct RulesNotFound { std::string path; };
struct InvalidRule { std::string name; std::string reason; };
struct YamlParse { std::string text; };
struct Io { std::string text; };
}  // namespace firewall_errors

struct FirewallError {
  using Variant = std::variant<firewall_errors::BlockedPattern, firewall_errors::Typosquat,
                               firewall_errors::InternalNotFound, firewall_errors::PolicyError,
                               firewall_errors::AnalysisError, firewall_errors::RulesNotFound,
                               firewall_errors::InvalidRule, firewall_errors::YamlParse, firewall_errors::Io>;
  Variant value;

  template <typename T>
  FirewallError(T v) : value(std::move(v)) {}  // NOLINT: implicit from any kind record

  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }

  /// The kind's template filled with its fields, texts inserted unchanged.
  std::string to_string() const;
};

}  // namespace tovik::firewall
