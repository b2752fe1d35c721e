// Request validation and endpoint resolution for the capsule. Scores are summed in 64 bits and
// clamped to the 32-bit range, so an absurdly long request path cannot wrap a score around.
#include "atlas/fastapi/capsule_request.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "atlas/fastapi/route_template.h"
#include "core/unicode_text.h"

namespace tovik::atlas::fastapi {
namespace {

constexpr int32_t kExactPathScore = 100;
constexpr int32_t kSameSegmentCountScore = 50;
constexpr int32_t kLiteralSegmentScore = 10;
constexpr int32_t kPlainParameterScore = -5;

std::string_view strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The "/"-separated parts of a stripped path; the empty text has none.
std::vector<std::string_view> split_parts(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<std::string_view> non_empty(std::vector<std::string_view> parts) {
  std::erase_if(parts, [](std::string_view part) { return part.empty(); });
  return parts;
}

enum class SegmentKind { Literal, PlainParameter, ConverterParameter, PathParameter };

// "{item_id}" is a plain parameter, "{file_path:path}" a path parameter, "{n:int}" another
// converter parameter; "{:x}" and "{x:}" have no usable name or converter and are literals.
SegmentKind segment_kind(std::string_view segment) {
  if (segment.size() < 3 || segment.front() != '{' || segment.back() != '}') return SegmentKind::Literal;
  const std::string_view inner = segment.substr(1, segment.size() - 2);
  const size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return SegmentKind::PlainParameter;
  if (colon == 0 || colon + 1 == inner.size()) return SegmentKind::Literal;
  return inner.substr(colon + 1) == "path" ? SegmentKind::PathParameter : SegmentKind::ConverterParameter;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The prefix and the route path joined by exactly one "/" (the outer slashes do not count in a
// score, the inner ones do).
std::string joined_route(std::string_view prefix, std::string_view route_path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  while (!route_path.empty() && route_path.front() == '/') route_path.remove_prefix(1);
  std::string out(prefix);
  if (!route_path.empty()) {
    out.push_back('/');
    out.append(route_path);
  }
  return out;
}

std::string request_text(const std::optional<std::string>& value) { return value ? *value : std::string(); }

}  // namespace

core::AtlasError capsule_error(std::string reason) {
  return core::AtlasError{core::atlas_errors::AtlasUnavailable{std::move(reason), false}};
}

RequestPath::RequestPath(std::string_view path)
    : stripped(strip_slashes(path)),
      slashed(std::string(stripped) + '/'),
      segments(non_empty(split_parts(stripped))) {}

bool route_matches(std::string_view template_path, const RequestPath& request) {
  const std::string_view route = strip_slashes(template_path);
  // A request may name a route by its own template ("/items/{item_id:int}"), which the equal-text
  // score rewards; routing alone would refuse it where a converter does.
  if (route == request.stripped) return true;
  return route_template_matches(route, request.stripped) || route_template_matches(route, request.slashed);
}

int32_t score_route_path(std::string_view template_path, const RequestPath& request) {
  const std::string_view route = strip_slashes(template_path);
  int64_t score = route == request.stripped ? kExactPathScore : 0;
  const std::vector<std::string_view> route_segments = non_empty(split_parts(route));
  const std::vector<std::string_view>& request_segments = request.segments;
  if (route_segments.size() == request_segments.size()) score += kSameSegmentCountScore;
  const size_t shared = std::min(route_segments.size(), request_segments.size());
  for (size_t i = 0; i < shared; ++i) {
    switch (segment_kind(route_segments[i])) {
      case SegmentKind::PlainParameter: score += kPlainParameterScore; break;
      case SegmentKind::ConverterParameter:
      case SegmentKind::PathParameter: break;
      case SegmentKind::Literal:
        if (route_segments[i] == request_segments[i]) score += kLiteralSegmentScore;
        break;
    }
  }
  return static_cast<int32_t>(std::clamp<int64_t>(score, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t score_route_path(std::string_view template_path, std::string_view request_path) {
  return score_route_path(template_path, RequestPath(request_path));
}

std::optional<int32_t> score_route(const Artifact& endpoint, std::string_view method_lower,
                                   const RequestPath& request_path) {
  if (!endpoint.http_method || !equal_ignoring_ascii_case(*endpoint.http_method, method_lower)) return std::nullopt;
  if (!endpoint.route_path) return std::nullopt;
  std::optional<int32_t> score;
  auto consider = [&](std::string_view route) {
    if (!route_matches(route, request_path)) return;
    const int32_t form_score = score_route_path(route, request_path);
    score = score ? std::max(*score, form_score) : form_score;
  };
  consider(*endpoint.route_path);
  // The route as the application serves it: a request for the full URL of a route on a
  // prefixed router must find it too.
  if (endpoint.router_prefix && !strip_slashes(*endpoint.router_prefix).empty()) {
    consider(joined_route(*endpoint.router_prefix, *endpoint.route_path));
  }
  return score;
}

std::expected<ResolvedEndpoint, core::AtlasError> resolve_capsule_endpoint(std::span<const Artifact> artifacts,
                                                                           const TruthCapsuleRequest& request) {
  if (request.mode != kStaticMode) {
    return std::unexpected(
        capsule_error(fmt::format("Unsupported Dodoz Izezivi mode '{}'; only 'static' is implemented", request.mode)));
  }
  std::vector<const Artifact*> endpoints;
  for (const Artifact& artifact : artifacts) {
    if (artifact.kind == ArtifactKind::Endpoint) endpoints.push_back(&artifact);
  }
  if (endpoints.empty()) return std::unexpected(capsule_error("No FastAPI endpoint artifacts found in Vurav index"));
  if (!request.handler_qualified_name && (!request.method || !request.path)) {
    return std::unexpected(
        capsule_error("Dodoz Izezivi request must provide either handler_qualified_name or (method, path)"));
  }

  if (request.handler_qualified_name) {
    for (const Artifact* endpoint : endpoints) {
      if (endpoint->qualified_name == *request.handler_qualified_name) {
        return ResolvedEndpoint{endpoint, kResolvedByHandler};
      }
    }
    return std::unexpected(capsule_error(fmt::format(
        "Handler qualified name '{}' did not resolve to a FastAPI endpoint", *request.handler_qualified_name)));
  }

  const std::string method_lower = core::to_lower_full(*request.method);
  const RequestPath request_path(*request.path);
  std::vector<std::pair<const Artifact*, int32_t>> candidates;
  for (const Artifact* endpoint : endpoints) {
    // A route that serves the path is a candidate whatever it scores: a catch-all "/{p:path}"
    // scores 0 and a route of many plain parameters below it, yet either may be the only one.
    const std::optional<int32_t> score = score_route(*endpoint, method_lower, request_path);
    if (score) candidates.emplace_back(endpoint, *score);
  }
  const std::string method = request_text(request.method);
  const std::string path = request_text(request.path);
  if (candidates.empty()) {
    return std::unexpected(
        capsule_error(fmt::format("No FastAPI endpoint matched method='{}' and path='{}'", method, path)));
  }
  int32_t best = candidates.front().second;
  for (const auto& candidate : candidates) best = std::max(best, candidate.second);
  std::vector<const Artifact*> tied;
  for (const auto& candidate : candidates) {
    if (candidate.second == best) tied.push_back(candidate.first);
  }
  if (tied.size() > 1) {
    if (request.strict) {
      return std::unexpected(capsule_error(fmt::format(
          "Ambiguous route for method='{}', path='{}'. Multiple endpoints share the best score; use "
          "handler_qualified_name.",
          method, path)));
    }
    std::ranges::stable_sort(tied, [](const Artifact* a, const Artifact* b) {
      if (a->file_path != b->file_path) return a->file_path < b->file_path;
      return a->line_start < b->line_start;
    });
  }
  return ResolvedEndpoint{tied.front(), kResolvedByMethodPath};
}

}  // namespace tovik::atlas::fastapi
