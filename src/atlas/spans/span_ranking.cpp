// Query classification, artifact scoring and the merge of the span search. The float literals are
// the exact weights; additions happen one at a time in the order listed so that no reordering or
// fused multiply-add changes a result bit.
#include "atlas/spans/span_ranking.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/unicode_text.h"
#include "core/text.h"

namespace tovik::atlas::spans {
namespace {

// Bounds only the plain-name case of is_symbol_query. A query holding "(", ")", "_" or "." counts
// as a symbol at any length.
constexpr size_t kMaxSymbolBytes = 40;
constexpr float kDirectCallerWeight = 0.1f;
constexpr float kTransitiveCallerWeight = 0.05f;
// With these caps, each part of caller_bonus tops out at 1.0 (10 × 0.1 and 20 × 0.05), so the
// bonus never exceeds 2.0.
constexpr float kDirectCallerCap = 10.0f;
constexpr float kTransitiveCallerCap = 20.0f;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Lower-cases the field on every call. The caller must pass an already lower-cased query, or
// mixed-case queries never match.
bool lower_contains(std::string_view field, std::string_view query_lower) {
  return contains(core::to_lower_full(field), query_lower);
}

// ASCII only, so a word with any non-ASCII byte fails the plain-name rule of is_symbol_query.
bool is_ascii_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool has_caller_bonus(ArtifactKind kind) {
  return kind == ArtifactKind::Function || kind == ArtifactKind::AsyncFunction || kind == ArtifactKind::Method ||
         kind == ArtifactKind::Endpoint;
}

// For example, 3 direct and 12 transitive callers give 12 × 0.05 = 0.6 plus 3 × 0.1 = 0.3, so 0.9.
// The transitive part is added first, keeping the fixed summation order.
float caller_bonus(const Artifact& artifact, const CallGraph& graph) {
  const size_t direct = graph.callers_of(artifact.qualified_name).size();
  const size_t transitive = graph.transitive_callers(artifact.qualified_name, kCallerBonusDepth).size();
  if (direct == 0 && transitive == 0) return 0.0f;
  const float transitive_part = std::min(static_cast<float>(transitive), kTransitiveCallerCap) * kTransitiveCallerWeight;
  const float direct_part = std::min(static_cast<float>(direct), kDirectCallerCap) * kDirectCallerWeight;
  return transitive_part + direct_part;
}

}  // namespace

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

// The slash and space test comes first, so "get_user list" is free text despite its underscore. An
// empty query passes the last test, because all_of over nothing is true.
bool is_symbol_query(std::string_view trimmed) {
  if (contains(trimmed, "/") || contains(trimmed, " ")) return false;
  if (trimmed.find_first_of("()_") != std::string_view::npos) return true;
  if (contains(trimmed, ".")) return true;
  return trimmed.size() <= kMaxSymbolBytes && std::all_of(trimmed.begin(), trimmed.end(), is_ascii_name_char);
}

// For each name, an exact match and a substring match exclude each other. A symbol equal to the
// query gets 3.0, not 4.5. For example, symbol "get_user" and qualified "api.get_user" against
// "get_user" give 3.0 + 1.0. An empty query is a substring of every field.
float artifact_score(const Artifact& artifact, std::string_view query_lower, const CallGraph* graph) {
  float score = 0.0f;
  const std::string symbol = core::to_lower_full(artifact.symbol_name);
  if (symbol == query_lower) {
    score += 3.0f;
  } else if (contains(symbol, query_lower)) {
    score += 1.5f;
  }
  const std::string qualified = core::to_lower_full(artifact.qualified_name);
  if (qualified == query_lower) {
    score += 2.0f;
  } else if (contains(qualified, query_lower)) {
    score += 1.0f;
  }
  if (lower_contains(artifact.module_path, query_lower)) score += 0.75f;
  if (lower_contains(artifact.file_path, query_lower)) score += 0.5f;
  if (artifact.feature && lower_contains(*artifact.feature, query_lower)) score += 0.75f;
  if (artifact.route_path && lower_contains(*artifact.route_path, query_lower)) score += 1.5f;
  if (artifact.http_method && lower_contains(*artifact.http_method, query_lower)) score += 0.5f;
  // Each matching tag adds 0.25 with no cap, duplicates included.
  for (const std::string& tag : artifact.tags) {
    if (lower_contains(tag, query_lower)) score += 0.25f;
  }
  // The kind bonus is added whether or not the query matched anything.
  switch (artifact.kind) {
    case ArtifactKind::Endpoint: score += 0.5f; break;
    case ArtifactKind::Contract: score += 0.3f; break;
    case ArtifactKind::Model: score += 0.2f; break;
    default: break;
  }
  // A null graph skips the bonus, so the caller decides which queries receive it.
  if (graph != nullptr && has_caller_bonus(artifact.kind)) score += caller_bonus(artifact, *graph);
  return score;
}

size_t SpanMerge::KeyHash::operator()(const Key& key) const noexcept {
  size_t h = std::hash<std::string>{}(key.file_path);
  h ^= std::hash<uint64_t>{}(key.line_start) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}(key.line_end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

SpanHit& SpanMerge::entry(std::string_view file_path, uint64_t line_start, uint64_t line_end,
                          const std::optional<std::string>& kind) {
  // try_emplace copies the lvalue key into the map, so moving key.file_path into the hit
  // afterwards leaves the map's key intact.
  Key key{std::string(file_path), line_start, line_end};
  auto [it, inserted] = hits_.try_emplace(key);
  if (inserted) {
    // The first source to find a span decides its kind and evidence type.
    it->second.file_path = std::move(key.file_path);
    it->second.line_start = line_start;
    it->second.line_end = line_end;
    it->second.kind = kind;
    // Later sources never change kind or is_grep. An artifact found after a grep hit stays a grep
    // entry.
    it->second.is_grep = !kind.has_value();
  }
  return it->second;
}

void SpanMerge::add_artifact(const Artifact& artifact, size_t rank, float score) {
  // Stored lines are never negative; a damaged row is clamped rather than wrapped.
  const auto line = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); };
  SpanHit& hit = entry(artifact.file_path, line(artifact.line_start), line(artifact.line_end),
                       std::string(artifact_kind_text(artifact.kind)));
  // Rank 0 adds 1.0 and rank 3 adds 0.25, each plus the artifact's own score, before the sum is
  // added to any earlier contribution.
  hit.score = (1.0f / static_cast<float>(rank + 1) + score) + hit.score;
}

void SpanMerge::add_grep(const SpanHit& grep_hit, size_t index, std::string_view query_lower) {
  // Index 0 gives 0.5 × 0.5 = 0.25 and index 2 gives 0.125, so one grep hit adds at most 0.5 even
  // with the path bonus.
  float g = (1.0f / static_cast<float>(index + 2)) * 0.5f;
  // The path is made valid UTF-8 first, because grep paths may hold invalid bytes.
  if (lower_contains(core::lossy_utf8(grep_hit.file_path), query_lower)) g = g + 0.25f;
  SpanHit& hit = entry(grep_hit.file_path, grep_hit.line_start, grep_hit.line_end, std::nullopt);
  hit.score = g + hit.score;
}

// Callable only on an rvalue: the entries are moved out and the map is emptied. A limit of 0 gives
// an empty list.
std::vector<SpanHit> SpanMerge::ranked(uint64_t limit) && {
  std::vector<SpanHit> out;
  out.reserve(hits_.size());
  for (auto& [key, hit] : hits_) out.push_back(std::move(hit));
  hits_.clear();
  std::stable_sort(out.begin(), out.end(), [](const SpanHit& a, const SpanHit& b) { return a.score > b.score; });
  if (out.size() > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace tovik::atlas::spans
