// Loading the call graph and walking it against the direction of the calls. Every index is built
// by one counting pass and one filling pass over (name id, value) pairs, which keeps the edge
// positions ascending; the name lists are de-duplicated per name with a marker array.
#include "atlas/call_graph.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "atlas/storage/repository.h"
#include "atlas/storage/rows.h"

namespace tovik::atlas {
namespace {

// Groups `values` by `keys` (both one entry per edge) into per-key slices, keeping edge order.
template <typename T, typename Slices>
void group(size_t name_count, const std::vector<uint32_t>& keys, const std::vector<T>& values, Slices& out) {
  // Counts go to start[key + 1], so the running sum below turns start[k] into the first slot of
  // key k. For example, keys {1, 0, 1} with 2 names count to {0, 1, 2} and sum to {0, 1, 3}: key 0
  // owns items[0..1) and key 1 owns items[1..3).
  out.start.assign(name_count + 1, 0);
  for (uint32_t key : keys) ++out.start[key + 1];
  for (size_t i = 1; i < out.start.size(); ++i) out.start[i] += out.start[i - 1];
  out.items.resize(keys.size());
  // Holds one write cursor per key, starting at its slice start. Filling in input order keeps each
  // slice in edge order, so the edge positions stay ascending.
  std::vector<uint32_t> next(out.start.begin(), out.start.end() - 1);
  for (size_t i = 0; i < keys.size(); ++i) out.items[next[keys[i]]++] = values[i];
}

// Per key, the distinct values of its edges in first-seen order.
template <typename Slices>
void distinct(size_t name_count, const std::vector<uint32_t>& keys, const std::vector<uint32_t>& values,
              Slices& out) {
  Slices all;
  group(name_count, keys, values, all);
  out.start.assign(name_count + 1, 0);
  out.items.clear();
  out.items.reserve(all.items.size());
  // Values are name ids, so they index this array and must be below name_count.
  std::vector<uint32_t> seen_by(name_count, UINT32_MAX);  // the last key that listed a value
  for (uint32_t key = 0; key < name_count; ++key) {
    for (uint32_t value : all.of(key)) {
      // Keys are visited once each in ascending order, so a match here can only be a repeat within
      // the current key, and the array never needs clearing. For example, values {5, 5, 2} under
      // one key give {5, 2}.
      if (seen_by[value] == key) continue;
      seen_by[value] = key;
      out.items.push_back(value);
    }
    // start[0] stays 0. Each key's end is the number of distinct values gathered so far.
    out.start[key + 1] = static_cast<uint32_t>(out.items.size());
  }
}

}  // namespace

std::expected<CallGraph, core::AtlasError> CallGraph::load(storage::Repository& repository) {
  auto stmt = repository.connection().prepare(
      "SELECT caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type FROM calls "
      "ORDER BY caller_qualified_name, line_number");
  if (!stmt) return std::unexpected(stmt.error().to_atlas("prepare"));
  std::vector<CallEdge> edges;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().to_atlas("read_row"));
    // A successful step yields false once the rows run out.
    if (!*row) break;
    auto edge = storage::call_edge_from_row(*stmt);
    // A row that cannot be decoded becomes a `Database` error under "read_row", like a step
    // failure.
    if (!edge) return std::unexpected(core::AtlasError::database("read_row", std::move(edge.error())));
    edges.push_back(std::move(*edge));
  }
  return from_edges(std::move(edges));
}

CallGraph CallGraph::from_edges(std::vector<CallEdge> edges) {
  CallGraph graph;
  graph.edges_ = std::move(edges);
  const size_t n = graph.edges_.size();
  graph.ids_.reserve(n);
  // try_emplace inserts only names not yet seen, with the current count as id, so ids run densely
  // from 0 in first-seen order. The string_view keys view `edges_`, which is filled before
  // interning and not changed afterwards.
  auto intern = [&graph](std::string_view name) {
    auto [it, inserted] = graph.ids_.try_emplace(name, static_cast<uint32_t>(graph.names_.size()));
    if (inserted) graph.names_.push_back(name);
    return it->second;
  };
  std::vector<uint32_t> caller_ids(n);
  std::vector<uint32_t> callee_ids(n);
  std::vector<size_t> positions(n);
  for (size_t i = 0; i < n; ++i) {
    // For each edge the caller is interned before the callee, which fixes the id order.
    caller_ids[i] = intern(graph.edges_[i].caller_qualified_name);
    callee_ids[i] = intern(graph.edges_[i].callee_qualified_name);
    positions[i] = i;
  }
  const size_t names = graph.names_.size();
  group(names, caller_ids, positions, graph.caller_edges_);
  group(names, callee_ids, positions, graph.callee_edges_);
  // Lists distinct caller ids under each callee id; the next line lists distinct callee ids under
  // each caller id.
  distinct(names, callee_ids, caller_ids, graph.callers_);
  distinct(names, caller_ids, callee_ids, graph.callees_);
  return graph;
}

const uint32_t* CallGraph::find(std::string_view name) const {
  auto it = ids_.find(name);
  // The pointer points into `ids_` and stands in for an optional id.
  return it == ids_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CallGraph::callers_of(std::string_view name) const {
  std::vector<std::string_view> out;
  if (const uint32_t* id = find(name)) {
    for (uint32_t caller : callers_.of(*id)) out.push_back(names_[caller]);
  }
  return out;
}

std::vector<std::string_view> CallGraph::callees_of(std::string_view name) const {
  std::vector<std::string_view> out;
  if (const uint32_t* id = find(name)) {
    for (uint32_t callee : callees_.of(*id)) out.push_back(names_[callee]);
  }
  return out;
}

std::span<const size_t> CallGraph::caller_edges(std::string_view name) const {
  const uint32_t* id = find(name);
  return id ? caller_edges_.of(*id) : std::span<const size_t>();
}

std::span<const size_t> CallGraph::callee_edges(std::string_view name) const {
  const uint32_t* id = find(name);
  return id ? callee_edges_.of(*id) : std::span<const size_t>();
}

std::vector<std::string> CallGraph::transitive_callers(std::string_view name, uint64_t max_depth) const {
  std::vector<std::string> result;
  const uint32_t* start = find(name);
  if (start == nullptr || max_depth == 0) return result;
  std::vector<bool> visited(names_.size(), false);
  // Marking the start first keeps a cycle that leads back to `name` from reporting it.
  visited[*start] = true;
  std::deque<std::pair<uint32_t, uint64_t>> queue{{*start, 0}};
  while (!queue.empty()) {
    const auto [current, depth] = queue.front();
    queue.pop_front();
    // Depth counts calls away from `name`, and nodes at max_depth are not expanded. For example,
    // with c→b→a and max_depth 1, transitive_callers("a") gives only b.
    if (depth >= max_depth) continue;
    for (uint32_t caller : callers_.of(current)) {
      if (visited[caller]) continue;
      visited[caller] = true;
      result.emplace_back(names_[caller]);
      queue.emplace_back(caller, depth + 1);
    }
  }
  return result;
}

}  // namespace tovik::atlas
