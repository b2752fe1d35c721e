// Ranking of the span search: how a query is classified (symbol or free text), how one indexed
// artifact scores against it, how grep hits add to that, and the merge of both sources into one
// list. Every score is a 32-bit float summed in a fixed order so results are reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/graph/call_graph.h"
#include "atlas/records/span_hit.h"

namespace tovik::atlas::spans {

/// How many artifact candidates are read per wanted span.
inline constexpr uint64_t kCandidatesPerSpan = 4;
/// How many grep hits are gathered per artifact candidate.
inline constexpr uint64_t kGrepHitsPerCandidate = 2;
/// Depth of the transitive-caller count behind the call-graph bonus.
inline constexpr uint64_t kCallerBonusDepth = 5;
/// Lines of context shown before and after each span.
inline constexpr uint64_t kSnippetContextLines = 2;
/// Upper bound of one snippet's text.
inline constexpr uint64_t kSnippetMaxBytes = 8192;

/// `a * b`, or the largest value when that overflows.
uint64_t saturating_mul(uint64_t a, uint64_t b);
/// `a + b`, or the largest value when that overflows (line numbers and byte counts near the top
/// of the range stay there instead of wrapping).
uint64_t saturating_add(uint64_t a, uint64_t b);

/// Whether the trimmed query looks like a code name ("get_user", "foo.bar", "call(x)", "fetch")
/// rather than free text ("src/api", "payment flow"); only symbol queries get the call-graph bonus.
bool is_symbol_query(std::string_view trimmed);

/// The score of one artifact for `query_lower` (the query after full lower-casing): weights for
/// where the query occurs, for the kind, and, when `graph` is given, a bonus for callable kinds
/// that other functions call.
float artifact_score(const Artifact& artifact, std::string_view query_lower, const CallGraph* graph);

/// Index hits and grep hits keyed by (path, first line, last line); a span found by both sources
/// is one entry whose score is the sum of their contributions.
class SpanMerge {
 public:
  /// Adds the artifact at position `rank` of the candidate list (denied candidates count too).
  void add_artifact(const Artifact& artifact, size_t rank, float score);
  /// Adds the grep hit at position `index` of the grep list.
  void add_grep(const SpanHit& hit, size_t index, std::string_view query_lower);

  /// The entries, highest score first (a stable sort over the map's order, so equal scores come
  /// in no defined order), at most `limit`.
  std::vector<SpanHit> ranked(uint64_t limit) &&;

 private:
  struct Key {
    std::string file_path;
    uint64_t line_start = 0;
    uint64_t line_end = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const noexcept;
  };

  /// The entry of the key, created with `kind` (absent for a grep hit) when new.
  SpanHit& entry(std::string_view file_path, uint64_t line_start, uint64_t line_end,
                 const std::optional<std::string>& kind);

  std::unordered_map<Key, SpanHit, KeyHash> hits_;
};

}  // namespace tovik::atlas::spans
