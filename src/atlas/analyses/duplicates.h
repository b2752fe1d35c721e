// Duplicate detection: definitions whose parameter lists carry the same shape of type annotations
// are reported pairwise as candidates for one generic function. Definitions are grouped by their
// normalised signature and the members of each group compared under two caps (members per group,
// comparisons per run). Signatures stored without annotations never qualify.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atlas/records/artifact.h"

namespace tovik::atlas::analyses {

enum class MatchType : uint8_t {
  ExactDuplicate = 0,
  /// The only type the detector produces.
  SimilarSignature = 1,
  SimilarStructure = 2,
  SimilarNaming = 3,
};

/// e.g. "similar_signature".
std::string_view match_type_text(MatchType type);

struct DuplicateMatch {
  /// Qualified names of the pair, in index order.
  std::string artifact_a;
  std::string artifact_b;
  std::string file_a;
  std::string file_b;
  /// (first line, last line) of each.
  std::pair<int64_t, int64_t> lines_a;
  std::pair<int64_t, int64_t> lines_b;
  double similarity = 0.0;
  MatchType match_type = MatchType::SimilarSignature;
  /// e.g. "Consider creating a generic function to replace 'get_user' and 'get_order'".
  std::optional<std::string> suggestion;

  bool operator==(const DuplicateMatch&) const = default;
};

/// Fixed settings of the detector.
inline constexpr double kMinDuplicateSimilarity = 0.75;
inline constexpr size_t kMaxGroupMembers = 100;
inline constexpr uint64_t kMaxComparisons = 10000;
/// Two definitions of one file closer than this many lines are not reported.
inline constexpr int64_t kSameFileLineGap = 20;

/// The annotations of a parameter list without the names: "(a: int, b: str) -> bool" gives
/// "(int,str)->"; without any ":" only brackets, commas and arrow characters stay ("(,)").
std::string normalize_signature(std::string_view signature);

/// The reported pairs, highest similarity first (stable). Groups are compared in the order their
/// signature first appears among `artifacts`. Logs under tovik_atlas::analysis::duplicates.
std::vector<DuplicateMatch> detect_duplicates(std::span<const Artifact> artifacts);

}  // namespace tovik::atlas::analyses
