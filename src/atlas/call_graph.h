// CallGraph: the `calls` table loaded into memory with lookup indexes by exact name text, built
// once per request that needs it (span search bonus, impact analysis, endpoint evidence) and
// dropped with it. Names are interned once into small ids that view the edges' own strings, and
// each index is a compact array per name, so loading a large table costs a few allocations per
// edge rather than one per index entry. The order of names within one answer is not defined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/call_edge.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

namespace storage {
class Repository;
}

class CallGraph {
 public:
  /// Reads the whole `calls` table, ordered by caller name, then line; a statement or row failure
  /// is a `Database` error ("prepare" or "read_row") and no graph.
  static std::expected<CallGraph, core::AtlasError> load(storage::Repository& repository);

  /// Builds the indexes over edges already in load order.
  static CallGraph from_edges(std::vector<CallEdge> edges);

  CallGraph(CallGraph&&) noexcept = default;
  CallGraph& operator=(CallGraph&&) noexcept = default;
  // The indexes view the strings of `edges`: a copy would point into the original.
  CallGraph(const CallGraph&) = delete;
  CallGraph& operator=(const CallGraph&) = delete;

  /// Every stored edge, in load order.
  const std::vector<CallEdge>& edges() const { return edges_; }

  /// The distinct names with an edge to `name`; empty when nothing calls it. The views point into
  /// the graph and live as long as it does.
  std::vector<std::string_view> callers_of(std::string_view name) const;
  /// The distinct names `name` has an edge to; empty when it calls nothing.
  std::vector<std::string_view> callees_of(std::string_view name) const;
  /// Positions in `edges()` of the edges whose caller is `name`, ascending.
  std::span<const size_t> caller_edges(std::string_view name) const;
  /// Positions in `edges()` of the edges whose callee is `name`, ascending.
  std::span<const size_t> callee_edges(std::string_view name) const;

  /// Every name that reaches `name` through 1 to `max_depth` calls, each once, nearest first
  /// (breadth-first); `name` itself never appears, even on a cycle.
  std::vector<std::string> transitive_callers(std::string_view name, uint64_t max_depth) const;

 private:
  CallGraph() = default;

  /// For each name id, a slice of `items`: items[start[id] .. start[id + 1]).
  template <typename T>
  struct Slices {
    std::vector<uint32_t> start;
    std::vector<T> items;
    std::span<const T> of(uint32_t id) const { return {items.data() + start[id], items.data() + start[id + 1]}; }
  };

  /// The id of `name`, or none.
  const uint32_t* find(std::string_view name) const;

  std::vector<CallEdge> edges_;
  /// Id -> name, viewing a string of `edges_`.
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, uint32_t> ids_;
  /// Distinct caller ids of each callee, distinct callee ids of each caller.
  Slices<uint32_t> callers_;
  Slices<uint32_t> callees_;
  /// Edge positions by caller and by callee.
  Slices<size_t> caller_edges_;
  Slices<size_t> callee_edges_;
};

}  // namespace tovik::atlas
