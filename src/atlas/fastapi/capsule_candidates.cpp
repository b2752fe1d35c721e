// Candidate lookup and the proximity order shared by the capsule's dependency, schema and
// call-graph steps.
#include "atlas/fastapi/capsule_candidates.h"

#include <algorithm>

#include "atlas/scan/fastapi_dependencies.h"

namespace tovik::atlas::fastapi {

// Keys view the artifact's own strings, so the artifact must neither move nor die while the index
// is in use; the first artifact with a qualified name keeps it, while the symbol list takes every
// one in call order.
void CandidateIndex::add(const Artifact& artifact) {
  by_qualified_name.try_emplace(artifact.qualified_name, &artifact);
  by_symbol[artifact.symbol_name].push_back(&artifact);
}

void sort_candidates_by_proximity(std::string_view reference_module, std::vector<const Artifact*>& candidates) {
  // Stable sort: the candidate sharing the longer module prefix comes first, then the smaller
  // qualified name, and ties on both keep their list order.
  std::ranges::stable_sort(candidates, [reference_module](const Artifact* a, const Artifact* b) {
    const size_t shared_a = scan::common_module_prefix_len(reference_module, a->module_path);
    const size_t shared_b = scan::common_module_prefix_len(reference_module, b->module_path);
    if (shared_a != shared_b) return shared_a > shared_b;
    return a->qualified_name < b->qualified_name;
  });
}

// Taken by value so sorting never reorders the index's own list; a single candidate is returned
// without sorting.
const Artifact* closest_candidate(std::string_view reference_module, std::vector<const Artifact*> candidates) {
  if (candidates.empty()) return nullptr;
  if (candidates.size() > 1) sort_candidates_by_proximity(reference_module, candidates);
  return candidates.front();
}

const Artifact* resolve_by_qualified_name(const CandidateIndex& index, std::string_view name) {
  auto it = index.by_qualified_name.find(name);
  return it == index.by_qualified_name.end() ? nullptr : it->second;
}

const Artifact* resolve_by_symbol(const CandidateIndex& index, std::string_view reference_module,
                                  std::string_view name) {
  auto it = index.by_symbol.find(name);
  if (it == index.by_symbol.end()) return nullptr;
  return closest_candidate(reference_module, it->second);
}

const Artifact* resolve_by_suffix(const CandidateIndex& index, std::string_view reference_module,
                                  std::string_view name) {
  // For "repo.create_user" the symbol looked up is "create_user"; the suffix test is on text, so
  // "app.user_repo.create_user" matches as well as "app.repo.create_user".
  const size_t dot = name.rfind('.');
  auto it = index.by_symbol.find(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (it == index.by_symbol.end()) return nullptr;
  std::vector<const Artifact*> matching;
  for (const Artifact* candidate : it->second) {
    if (std::string_view(candidate->qualified_name).ends_with(name)) matching.push_back(candidate);
  }
  return closest_candidate(reference_module, std::move(matching));
}

std::string strip_name_repr(std::string_view text) {
  constexpr std::string_view kNamePrefix = "Name(id=";
  // The length test ensures at least one character follows "Name(id=", the position of the quote
  // read next.
  if (text.size() <= 8 || !text.starts_with(kNamePrefix)) return std::string(text);
  const char quote = text[kNamePrefix.size()];
  if (quote != '\'' && quote != '"') return std::string(text);
  const size_t start = kNamePrefix.size() + 1;
  // The identifier ends at the next quote of the same kind; without one the text comes back
  // unchanged.
  const size_t end = text.find(quote, start);
  if (end == std::string_view::npos) return std::string(text);
  return std::string(text.substr(start, end - start));
}

}  // namespace tovik::atlas::fastapi
