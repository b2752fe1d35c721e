// CallGraph: the `calls` table loaded into memory with lookup indexes by exact name text, for the
// span search bonus, impact analysis and endpoint evidence; the engine keeps the loaded graph
// while the index is unchanged (engine/stamped_cache.h). Every distinct text (names and files) is stored once and edges are rows of
// small ids; each index is a compact array per name, and the edges as records are only built when
// asked for, so a load costs about one allocation per distinct text. The order of names within
// one answer is not defined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/records/call_edge.h"
#include "core/atlas_error.h"

namespace tovik::atlas {

namespace storage {
class Repository;
}

class CallGraph {
 public:
  /// Reads the whole `calls` table through the repository, ordered by caller name, then line; a
  /// statement or row failure is a `Database` error ("prepare" or "read_row") and no graph.
  static std::expected<CallGraph, core::AtlasError> load(storage::Repository& repository);

  /// Builds the indexes over edges already in load order.
  static CallGraph from_edges(std::vector<CallEdge> edges);

  CallGraph(CallGraph&&) noexcept = default;
  CallGraph& operator=(CallGraph&&) noexcept = default;
  // The indexes view the graph's own strings: a copy would point into the original.
  CallGraph(const CallGraph&) = delete;
  CallGraph& operator=(const CallGraph&) = delete;

  /// Every stored edge, in load order; built on the first call.
  const std::vector<CallEdge>& edges() const;

  /// The distinct names with an edge to `name`; empty when nothing calls it. The views point into
  /// the graph and live as long as it does.
  std::vector<std::string_view> callers_of(std::string_view name) const;
  /// The distinct names `name` has an edge to; empty when it calls nothing.
  std::vector<std::string_view> callees_of(std::string_view name) const;
  /// Positions in `edges()` of the edges whose caller is `name`, ascending.
  std::span<const size_t> caller_edges(std::string_view name) const;
  /// Positions in `edges()` of the edges whose callee is `name`, ascending.
  std::span<const size_t> callee_edges(std::string_view name) const;

  /// The calling function's file of the edge at `position` in `edges()`, without building the
  /// edge records; the view lives as long as the graph.
  std::string_view caller_file(size_t position) const { return names_[rows_[position].file]; }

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

  /// One edge as ids of `names_`.
  struct Row {
    uint32_t caller;
    uint32_t callee;
    uint32_t file;
    CallType call_type;
    int64_t line;
  };

  /// The id of `name`, or none.
  const uint32_t* find(std::string_view name) const;
  /// The id of `text`, storing it on first sight.
  uint32_t intern(std::string_view text);
  /// Builds the indexes over `rows_`.
  void index();

  /// Every distinct text once; a deque keeps each string where it is while more are added.
  std::deque<std::string> texts_;
  /// Id -> text, viewing `texts_`. File texts share the table with names.
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::vector<Row> rows_;
  /// The edges as records, made from `rows_` on first use.
  mutable std::optional<std::vector<CallEdge>> edges_;
  /// Distinct caller ids of each callee, distinct callee ids of each caller.
  Slices<uint32_t> callers_;
  Slices<uint32_t> callees_;
  /// Edge positions by caller and by callee.
  Slices<size_t> caller_edges_;
  Slices<size_t> callee_edges_;
};

}  // namespace tovik::atlas
