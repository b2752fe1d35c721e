// Message templates of the firewall error kinds.
#include "firewall/firewall_error.h"

#include <fmt/format.h>

namespace tovik::firewall {
namespace {

namespace fe = firewall_errors;

// Holds one overload per error kind; std::visit in to_string will not compile if any alternative
// of the variant lacks one.
struct Render {
  std::string operator()(const fe::BlockedPattern& e) const {
    return fmt::format("Package '{}' blocked by pattern '{}': {}", e.package, e.pattern, e.reason);
  }
  std::string operator()(const fe::Typosquat& e) const {
    // The distance is printed as a number, e.g. "'reqests' looks like 'requests' (distance: 1)".
    return fmt::format("Possible typosquatting: '{}' looks like '{}' (distance: {})", e.package, e.intended, e.distance);
  }
  std::string operator()(const fe::InternalNotFound& e) const {
    return fmt::format("Internal import '{}' not found in codebase", e.module);
  }
  std::string operator()(const fe::PolicyError& e) const {
    return fmt::format("Policy error in '{}': {}", e.config_path, e.reason);
  }
  std::string operator()(const fe::AnalysisError& e) const {
    return fmt::format("Analysis error in '{}': {}", e.file, e.reason);
  }
  std::string operator()(const fe::RulesNotFound& e) const { return fmt::format("Rules file not found: {}", e.path); }
  std::string operator()(const fe::InvalidRule& e) const {
    return fmt::format("Invalid rule '{}': {}", e.name, e.reason);
  }
  // The YAML text arrives already rendered, e.g. with path, line and column, and is prefixed as it
  // is.
  std::string operator()(const fe::YamlParse& e) const { return fmt::format("YAML parse error: {}", e.text); }
  std::string operator()(const fe::Io& e) const { return fmt::format("Firewall I/O error: {}", e.text); }
};

}  // namespace

// Renders whichever alternative the error currently holds through the matching Render overload.
std::string FirewallError::to_string() const { return std::visit(Render{}, value); }

}  // namespace tovik::firewall
