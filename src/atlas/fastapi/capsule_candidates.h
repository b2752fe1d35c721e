// Finding the indexed definition a name in an endpoint's record or in the call graph refers to:
// lookup tables by qualified name and by symbol name over a list of artifacts, and the proximity
// order that picks one of several same-named candidates (the one whose module shares the most
// leading components with the endpoint's module).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/records/artifact.h"

namespace tovik::atlas::fastapi {

/// Lookup tables over artifacts that outlive them; the keys view the artifacts' own names.
struct CandidateIndex {
  /// Qualified name to its artifact (the first one, should two share a name).
  std::unordered_map<std::string_view, const Artifact*> by_qualified_name;
  /// Symbol name to every artifact bearing it, in list order.
  std::unordered_map<std::string_view, std::vector<const Artifact*>> by_symbol;


  void add(const Artifact& artifact);
};

/// Orders `candidates` for `reference_module`: more equal leading module components first, then
/// by qualified name.
void sort_candidates_by_proximity(std::string_view reference_module, std::vector<const Artifact*>& candidates);

/// The candidate that wins for `reference_module`: the only one, or the first in proximity
/// order; null when there is none.
const Artifact* closest_candidate(std::string_view reference_module, std::vector<const Artifact*> candidates);

/// The artifact a dotted `name` ends with: among the artifacts whose symbol is the text after
/// the last ".", those whose qualified name ends with the whole `name`, the closest one.
const Artifact* resolve_by_suffix(const CandidateIndex& index, std::string_view reference_module,
                                  std::string_view name);

/// The closest artifact whose symbol name is `name`; null when none.
const Artifact* resolve_by_symbol(const CandidateIndex& index, std::string_view reference_module,
                                  std::string_view name);

/// The artifact whose qualified name is exactly `name`; null when none.
const Artifact* resolve_by_qualified_name(const CandidateIndex& index, std::string_view name);

/// The identifier of a printed name node: "Name(id='get_db', ctx=Load())" gives "get_db" (a text
/// of more than 8 characters that starts with "Name(id=" and a quote closed further on); any
/// other text comes back unchanged.
std::string strip_name_repr(std::string_view text);

}  // namespace tovik::atlas::fastapi
