// Candidate selection, grouping and the capped pairwise comparison of duplicate detection.
#include "atlas/analyses/duplicates.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/unicode_text.h"

namespace tovik::atlas::analyses {
namespace {

using core::log::Level;

// Every event the detector logs is tagged with this target.
constexpr std::string_view kTarget = "tovik_atlas::analysis::duplicates";

/// Identical normalised signatures: the similarity every compared pair gets.
constexpr double kSameSignatureSimilarity = 0.95;

/// Heads that say nothing about a definition's shape.
constexpr std::string_view kTrivialHeads[] = {"()", "(self)", "(cls)", "(*args, **kwargs)",
                                              "(self, *args, **kwargs)"};

// The key of a qualifying signature, or none.
std::optional<std::string> candidate_key(const std::string& signature) {
  const std::string_view trimmed = core::trim_white_space(signature);
  if (trimmed.size() < 5) return std::nullopt;
  // The head is the parameter list before any "->". Without an arrow, find gives npos and substr
  // keeps the whole trimmed text.
  const std::string_view head = core::trim_white_space(trimmed.substr(0, trimmed.find("->")));
  if (std::ranges::find(kTrivialHeads, head) != std::end(kTrivialHeads)) return std::nullopt;
  // The head needs at least two colons. "(self, x: int)" has only one annotated parameter and is
  // dropped, while "(a: int, b: str) -> bool" passes.
  if (std::ranges::count(head, ':') < 2) return std::nullopt;
  // The key is built from the untrimmed signature. For "(a: int, b: str) -> bool" it is
  // "(int,str)->", which has 11 characters and clears the minimum of ten.
  std::string key = normalize_signature(signature);
  if (key.size() < 10) return std::nullopt;
  return key;
}

// The components of a path as they count for equality: repeated and trailing separators and "."
// after the first component do not count, a leading "/" or "." does.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  // A leading separator is kept as its own component, so "/a" and "a" stay different.
  if (path.starts_with('/')) parts.push_back("/");
  size_t start = 0;
  // Running up to size() inclusive lets the last piece, or the empty piece after a trailing "/",
  // be seen once before start passes the end.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // Empty pieces from "//" or a trailing "/" drop out. A "." drops out except as the first
    // piece, so "a/./b" matches "a/b" but "./a" does not match "a".
    if (!part.empty() && (part != "." || start == 0)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Equal texts return before any vectors are built. Otherwise "src//x.py" and "src/x.py" count as
// one file.
bool same_path(std::string_view a, std::string_view b) { return a == b || path_components(a) == path_components(b); }

bool too_close_to_report(const Artifact& a, const Artifact& b) {
  if (!same_path(a.file_path, b.file_path)) return false;
  const int64_t gap = a.line_start > b.line_start ? a.line_start - b.line_start : b.line_start - a.line_start;
  return gap < kSameFileLineGap;
}

// Members point into the span given to detect_duplicates and are read only during that call.
struct Group {
  std::string key;
  std::vector<const Artifact*> members;
};

}  // namespace

std::string_view match_type_text(MatchType type) {
  switch (type) {
    case MatchType::ExactDuplicate: return "exact_duplicate";
    case MatchType::SimilarSignature: return "similar_signature";
    case MatchType::SimilarStructure: return "similar_structure";
    case MatchType::SimilarNaming: return "similar_naming";
  }
  return "similar_signature";
}

// After a ":", everything up to the next ")" or "," is kept as annotation text. Outside that span
// only brackets, commas, spaces and arrow characters survive, and spaces go at the end. Defaults
// sit inside the span, so "(a: int = 1)" gives "(int=1)".
std::string normalize_signature(std::string_view signature) {
  std::string out;
  out.reserve(signature.size());
  bool in_annotation = false;
  for (const char c : signature) {
    if (c == ')' || c == ',') {
      out.push_back(c);
      in_annotation = false;
    } else if (c == ':') {
      in_annotation = true;
    } else if (in_annotation || c == ' ' || c == '(' || c == '-' || c == '>') {
      out.push_back(c);
    }
  }
  std::erase(out, ' ');
  return out;
}

std::vector<DuplicateMatch> detect_duplicates(std::span<const Artifact> artifacts) {
  // A vector plus a key-to-index map keeps groups in first-appearance order, whatever the hashing
  // does.
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> group_of_key;
  for (const Artifact& artifact : artifacts) {
    if (!artifact.signature) continue;
    std::optional<std::string> key = candidate_key(*artifact.signature);
    if (!key) continue;
    auto [it, added] = group_of_key.try_emplace(*key, groups.size());
    // The key is moved into a group only when it opens a new one.
    if (added) groups.push_back(Group{std::move(*key), {}});
    groups[it->second].members.push_back(&artifact);
  }

  std::vector<DuplicateMatch> matches;
  uint64_t groups_processed = 0;
  uint64_t groups_sampled = 0;
  uint64_t comparisons = 0;
  bool stopped = false;
  for (const Group& group : groups) {
    // A lone member has nothing to pair with and does not count as processed.
    if (group.members.size() < 2) continue;
    ++groups_processed;
    std::vector<const Artifact*> compared;
    if (group.members.size() > kMaxGroupMembers) {
      ++groups_sampled;
      TOVIK_EVENT(Level::Warn, kTarget, "Large signature group detected, sampling subset for comparison",
                  {"signature", group.key}, {"group_size", group.members.size()}, {"max_size", kMaxGroupMembers});
      // Every step-th member is taken until 100 are chosen. For example, 250 members give step 2
      // and indices 0 to 198, while 150 members give step 1 and just the first 100.
      const size_t step = std::max<size_t>(group.members.size() / kMaxGroupMembers, 1);
      for (size_t i = 0; i < group.members.size() && compared.size() < kMaxGroupMembers; i += step) {
        compared.push_back(group.members[i]);
      }
    } else {
      compared = group.members;
    }
    // Each unordered pair is compared once, so a group of 100 costs 4950 comparisons. Two such
    // groups reach 9900, and a third stops after 100 more.
    for (size_t i = 0; i < compared.size() && !stopped; ++i) {
      for (size_t j = i + 1; j < compared.size(); ++j) {
        // The cap is checked before counting, so exactly kMaxComparisons pairs are examined. The
        // stopped flag then ends the inner loop, the outer loop and the group loop in turn.
        if (comparisons >= kMaxComparisons) {
          TOVIK_EVENT(Level::Warn, kTarget, "Hit maximum comparison limit, stopping early",
                      {"max_comparisons", kMaxComparisons});
          stopped = true;
          break;
        }
        ++comparisons;
        const Artifact& a = *compared[i];
        const Artifact& b = *compared[j];
        if (too_close_to_report(a, b)) continue;
        // With 0.95 against a minimum of 0.75 this never skips, so every pair that passes the
        // line-gap test is reported.
        if (kSameSignatureSimilarity < kMinDuplicateSimilarity) continue;
        matches.push_back(DuplicateMatch{
            a.qualified_name, b.qualified_name, a.file_path, b.file_path, {a.line_start, a.line_end},
            {b.line_start, b.line_end}, kSameSignatureSimilarity, MatchType::SimilarSignature,
            fmt::format("Consider creating a generic function to replace '{}' and '{}'", a.symbol_name,
                        b.symbol_name)});
      }
    }
    if (stopped) break;
  }
  // Completion is logged only when the comparison cap did not cut the run short.
  if (!stopped) {
    TOVIK_EVENT(Level::Debug, kTarget, "Duplicate detection completed", {"groups_processed", groups_processed},
                {"groups_sampled", groups_sampled}, {"total_comparisons", comparisons},
                {"matches_found", matches.size()});
  }
  // Every match carries the same similarity, so the stable sort keeps the order in which matches
  // were found.
  std::ranges::stable_sort(matches, [](const DuplicateMatch& x, const DuplicateMatch& y) {
    return x.similarity > y.similarity;
  });
  return matches;
}

}  // namespace tovik::atlas::analyses
