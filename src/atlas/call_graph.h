// CallGraph: the `calls` table loaded into memory with lookup indexes by exact name text, built
// once per request that needs it (span search bonus, impact analysis, endpoint evidence) and
// dropped with it. The maps and sets are hash-based: anything that follows their iteration order
// has no defined order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atlas/call_edge.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

namespace storage {
class Repository;
}

/// Hashes std::string and std::string_view alike so the indexes can be probed without copying.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;
template <typename V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct CallGraph {
  /// Every stored edge, ordered by caller name, then line.
  std::vector<CallEdge> edges;
  /// Callee name -> the distinct names that call it.
  NameMap<NameSet> callers;
  /// Caller name -> the distinct names it calls.
  NameMap<NameSet> callees;
  /// Caller name -> positions of its edges in `edges`, ascending.
  NameMap<std::vector<size_t>> caller_edges;
  /// Callee name -> positions in `edges` of the edges that call it, ascending.
  NameMap<std::vector<size_t>> callee_edges;

  /// Reads the whole `calls` table; a statement or row failure is a `Database` error
  /// ("prepare" or "read_row") and no graph.
  static std::expected<CallGraph, core::AtlasError> load(storage::Repository& repository);

  /// Builds the indexes over edges already in load order.
  static CallGraph from_edges(std::vector<CallEdge> edges);

  /// The distinct direct callers of `name`; empty when nothing calls it. The views point into
  /// the graph and live as long as it does.
  std::vector<std::string_view> callers_of(std::string_view name) const;

  /// Every name that reaches `name` through 1 to `max_depth` calls, each once, nearest first;
  /// `name` itself never appears, even on a cycle.
  std::vector<std::string> transitive_callers(std::string_view name, uint64_t max_depth) const;
};

}  // namespace tovik::atlas
