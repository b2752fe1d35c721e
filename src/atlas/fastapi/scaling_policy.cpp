// The texts of the two scaling enumerations: as the policy file and the JSON forms write them, and
// as finding messages name a scope.
#include "atlas/fastapi/scaling_policy.h"

namespace tovik::atlas::fastapi {

using enum ScalingSeverity;

std::string_view severity_text(ScalingSeverity severity) {
  switch (severity) {
    case Critical: return "Critical";
    case High: return "High";
    case Medium: return "Medium";
    case Low: return "Low";
  }
  return "Medium";
}

std::string_view scope_text(ScopeKind scope) {
  switch (scope) {
    case ScopeKind::Endpoint: return "endpoint";
    case ScopeKind::Dependency: return "dependency";
    case ScopeKind::Lifespan: return "lifespan";
    case ScopeKind::Middleware: return "middleware";
    case ScopeKind::BackgroundTask: return "background_task";
  }
  return "dependency";
}

std::string_view scope_kind_label(ScopeKind scope) {
  switch (scope) {
    case ScopeKind::Endpoint: return "Endpoint";
    case ScopeKind::Dependency: return "Dependency";
    case ScopeKind::Lifespan: return "Lifespan";
    case ScopeKind::Middleware: return "Middleware";
    case ScopeKind::BackgroundTask: return "BackgroundTask";
  }
  return "Dependency";
}

}  // namespace tovik::atlas::fastapi
