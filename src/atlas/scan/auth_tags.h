// Authentication tags of endpoints: an endpoint is marked as enforcing authentication when it has
// a security dependency, or when one of its dependencies resolves to a function that raises
// HTTPException. Runs over the whole scan's artifacts after the dependency chains are filled.
#pragma once

#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/records/call_edge.h"

namespace tovik::atlas::scan {

inline constexpr std::string_view kTagAuthEnforced = "auth_enforced";
inline constexpr std::string_view kTagAuthSecurity = "auth_security";
inline constexpr std::string_view kTagAuthHttpException = "auth_http_exception";
inline constexpr std::string_view kTagAuthEnforcedByPrefix = "auth_enforced_by:";

/// Appends the authentication tags to every endpoint of `artifacts`; other kinds are untouched.
void apply_auth_tags(std::vector<Artifact>& artifacts, const std::vector<CallEdge>& calls);

}  // namespace tovik::atlas::scan
