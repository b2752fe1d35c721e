// Texts of the policy enumerations.
#include "firewall/policy.h"

namespace tovik::firewall {

std::string_view mode_text(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::Strict: return "strict";
    case PolicyMode::AuditOnly: return "audit_only";
    case PolicyMode::Disabled: return "disabled";
  }
  // Reached only by a value outside the three enumerators, which then reads as the default mode's
  // spelling.
  return "strict";
}

std::string_view mode_name(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::Strict: return "Strict";
    case PolicyMode::AuditOnly: return "AuditOnly";
    case PolicyMode::Disabled: return "Disabled";
  }
  // Same fallback as mode_text, in get_policy_info's form.
  return "Strict";
}

std::string_view severity_text(Severity severity) {
  switch (severity) {
    case Severity::Critical: return "Critical";
    case Severity::High: return "High";
    case Severity::Medium: return "Medium";
    case Severity::Low: return "Low";
  }
  // An out-of-range severity falls back to Medium, BlockedPattern's default severity.
  return "Medium";
}

}  // namespace tovik::firewall
