// The raiser set holds every function whose call edges reach HTTPException; a dependency that
// resolves to one of them enforces authentication for the endpoint that depends on it.
#include "atlas/scan/auth_tags.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "atlas/scan/fastapi_dependencies.h"

namespace tovik::atlas::scan {

namespace {

// Matches a bare "HTTPException" or any dotted name ending in ".HTTPException", such as
// "fastapi.HTTPException"; a name like "MyHTTPException" does not match.
bool calls_http_exception(std::string_view callee) {
  constexpr std::string_view kName = "HTTPException";
  return callee == kName || (callee.size() > kName.size() && callee.ends_with(".HTTPException"));
}

// Appends only when the tag is absent, so repeated enforcers or a second run add no duplicate
// tags.
void add_tag(std::vector<std::string>& tags, std::string tag) {
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
}

}  // namespace

void apply_auth_tags(std::vector<Artifact>& artifacts, const std::vector<CallEdge>& calls) {
  // Without endpoints there is nothing to tag, so the dependency index is never built.
  if (std::ranges::none_of(artifacts, [](const Artifact& a) { return a.kind == ArtifactKind::Endpoint; })) return;
  const scan::DependencyIndex index = scan::build_dependency_index(artifacts);
  // Holds views into the callers' names; calls is not modified here, so the views stay valid.
  std::unordered_set<std::string_view> raisers;
  for (const CallEdge& call : calls) {
    if (calls_http_exception(call.callee_qualified_name)) raisers.insert(call.caller_qualified_name);
  }
  for (Artifact& artifact : artifacts) {
    if (artifact.kind != ArtifactKind::Endpoint) continue;
    std::vector<std::string> enforced_by;
    if (!raisers.empty()) {
      // Each chain entry is cleaned, then resolved relative to the endpoint's module. It counts
      // when the resolved node's qualified name is a raiser, and the cleaned name goes into the
      // auth_enforced_by: tag.
      for (const std::string& entry : artifact.dependency_chain) {
        std::string cleaned = scan::clean_dependency_name(entry);
        auto node = scan::resolve_dependency(index, artifact.module_path, cleaned);
        if (node && raisers.contains(index.nodes[*node].qualified_name)) enforced_by.push_back(std::move(cleaned));
      }
    }
    const bool has_security = !artifact.security_dependencies.empty();
    // A security dependency alone yields auth_enforced and auth_security. A raising dependency
    // adds auth_http_exception and one auth_enforced_by:<name> per enforcer, such as
    // auth_enforced_by:get_current_user.
    if (!enforced_by.empty() || has_security) add_tag(artifact.tags, std::string(kTagAuthEnforced));
    if (has_security) add_tag(artifact.tags, std::string(kTagAuthSecurity));
    if (!enforced_by.empty()) {
      add_tag(artifact.tags, std::string(kTagAuthHttpException));
      for (const std::string& name : enforced_by) add_tag(artifact.tags, std::string(kTagAuthEnforcedByPrefix) + name);
    }
  }
}

}  // namespace tovik::atlas::scan
