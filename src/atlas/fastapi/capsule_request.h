// Choosing the one endpoint a capsule is about: the request is checked, then the endpoint is
// found by its qualified name or, among the endpoints whose route serves an HTTP method and a
// request path, by the best route score, whatever that score is. Every refusal is an
// AtlasUnavailable error whose reason says what was wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/fastapi/truth_capsule.h"
#include "core/atlas_error.h"

namespace tovik::atlas::fastapi {

struct ResolvedEndpoint {
  /// Points into the artifact list given to the resolution.
  const Artifact* endpoint = nullptr;
  /// `kResolvedByHandler` or `kResolvedByMethodPath`.
  std::string_view resolved_by;
};

/// The AtlasUnavailable error (not recoverable) of a capsule request, with `reason`.
core::AtlasError capsule_error(std::string reason);

/// How well `template_path` (a route as declared, e.g. "/items/{item_id}") matches the request
/// path: 100 for equal texts once the outer slashes are stripped, 50 for as many segments, per
/// position 10 for an equal literal segment and -5 for a plain parameter.
int32_t score_route_path(std::string_view template_path, std::string_view request_path);

/// A request path split once for matching and scoring many routes against it.
struct RequestPath {
  explicit RequestPath(std::string_view path);
  /// The path without its leading and trailing "/".
  std::string_view stripped;
  /// `stripped` with one "/" after it, the form a route ending in "/{rest:path}" serves when the
  /// request left that slash out (e.g. "blobs/" for "/blobs").
  std::string slashed;
  /// Its non-empty "/"-separated parts, the segments a score counts.
  std::vector<std::string_view> segments;
};

/// Whether `template_path` serves the request as URL routing does (`route_template_matches`), once
/// the outer "/" of both are stripped; a trailing "/" of the request does not count either way.
/// A request path equal to the template itself matches too.
bool route_matches(std::string_view template_path, const RequestPath& request);

/// `score_route_path` against a request path already split.
int32_t score_route_path(std::string_view template_path, const RequestPath& request);

/// The score of `endpoint` for a request, or none when its verb differs from `method_lower`
/// (ASCII letter case aside), it has no route path or its route does not match the request. A
/// route on a prefixed router is also tried as its prefix joined with its route path; the better
/// score of the forms that match counts.
std::optional<int32_t> score_route(const Artifact& endpoint, std::string_view method_lower,
                                   const RequestPath& request_path);

/// Validates `request` and picks its endpoint among the artifacts of kind endpoint (in index
/// order, by file path then start line).
std::expected<ResolvedEndpoint, core::AtlasError> resolve_capsule_endpoint(std::span<const Artifact> artifacts,
                                                                           const TruthCapsuleRequest& request);

}  // namespace tovik::atlas::fastapi
