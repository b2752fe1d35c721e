// The scan's FastAPI dependency pass: resolves the names that handlers pass to Depends/Security
// to artifacts of the same scan and writes each artifact's transitive dependency chain. Works in
// memory only; it reads no file, touches no database and cannot fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/scan/nearest_module_tree.h"

namespace tovik::atlas::scan {

/// Names deeper than this below a direct dependency (depth 0) are not followed.
inline constexpr std::size_t kMaxDependencyDepth = 25;

/// One artifact as the resolver sees it; addressed by its position in the artifact list.
/// The names view the artifact's own texts (see `DependencyIndex`).
struct DependencyNode {
  std::string_view qualified_name;
  /// Dotted module of the artifact, e.g. "app.api.deps".
  std::string_view module_path;
  /// The artifact's direct dependencies, each passed through `clean_dependency_name`.
  std::vector<std::string> dependencies;
};

/// The like-named candidates of one looked-up name: their positions in artifact order and, with
/// two or more, the tree that finds the nearest to a requesting module.
struct CandidateSet {
  std::vector<std::size_t> positions;
  std::optional<NearestModuleTree> nearest;
};

/// Lookup tables over one artifact list, built for one pass and dropped afterwards. The index
/// views the names of the list it was built from, so that list must outlive it and keep its
/// symbol, qualified and module names unchanged (a pass may rewrite other fields).
struct DependencyIndex {
  std::vector<DependencyNode> nodes;
  /// Symbol name to every position with that name, in artifact order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_symbol;
  /// Qualified name to one position; the last artifact of a shared name wins.
  std::unordered_map<std::string_view, std::size_t> by_qualified;
  /// The candidates of each name resolved so far (cleaned text), kept on first use so that every
  /// later request of the name, from any module, costs one walk down the requesting module's
  /// components. Most names of a project are never asked for, hence built lazily. A cache: it
  /// never changes an answer.
  mutable std::unordered_map<std::string, CandidateSet> candidate_sets;
};

/// The working state of the chain of one artifact.
struct DependencyChainContext {
  /// The requesting module: the module of the artifact whose chain is built, at every depth.
  std::string module;
  std::vector<std::string> chain;
  std::unordered_set<std::string> seen;
  /// Resolution keys of the names being expanded on the current recursion path.
  std::unordered_set<std::string> on_path;
  std::size_t max_depth = kMaxDependencyDepth;
};

DependencyIndex build_dependency_index(const std::vector<Artifact>& artifacts);

/// The bare identifier of a printed `Name(id='x', ...)` node; any other text unchanged.
std::string clean_dependency_name(std::string_view text);

/// Number of equal leading "."-separated components (empty components count).
std::size_t common_module_prefix_len(std::string_view a, std::string_view b);

/// The position of the artifact that `text` names when requested from `module`, if any.
std::optional<std::size_t> resolve_dependency(const DependencyIndex& index, std::string_view module,
                                              std::string_view text);

/// Appends `text` and, depth first, what it depends on to `context.chain`.
void expand_dependency_chain(const DependencyIndex& index, std::string_view text, std::size_t depth,
                             DependencyChainContext& context);

/// Replaces the `dependency_chain` of every artifact that has direct dependencies.
void fill_dependency_chains(std::vector<Artifact>& artifacts);

}  // namespace tovik::atlas::scan
