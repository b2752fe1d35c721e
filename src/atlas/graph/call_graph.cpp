// Loading the call graph and walking it against the direction of the calls. Every index is built
// by one counting pass and one filling pass over (name id, value) pairs, which keeps the edge
// positions ascending; the name lists are de-duplicated per name with a marker array.
#include "atlas/graph/call_graph.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "atlas/storage/repository.h"

namespace tovik::atlas {
namespace {

// Groups `values` by `keys` (both one entry per edge) into per-key slices, keeping edge order.
template <typename T, typename Slices>
void group(size_t name_count, const std::vector<uint32_t>& keys, const std::vector<T>& values, Slices& out) {
  out.start.assign(name_count + 1, 0);
  for (uint32_t key : keys) ++out.start[key + 1];
  for (size_t i = 1; i < out.start.size(); ++i) out.start[i] += out.start[i - 1];
  out.items.resize(keys.size());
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
  std::vector<uint32_t> seen_by(name_count, UINT32_MAX);  // the last key that listed a value
  for (uint32_t key = 0; key < name_count; ++key) {
    for (uint32_t value : all.of(key)) {
      if (seen_by[value] == key) continue;
      seen_by[value] = key;
      out.items.push_back(value);
    }
    out.start[key + 1] = static_cast<uint32_t>(out.items.size());
  }
}

}  // namespace

std::expected<CallGraph, core::AtlasError> CallGraph::load(storage::Repository& repository) {
  // The rows are read in table order, which needs no sort in SQLite, each text interned as it
  // comes; they are then put into the load order (caller text in byte order, as SQLite's default
  // collation compares, then line; rows equal in both keep table order, as SQLite's sort of this
  // table returns them).
  CallGraph graph;
  std::array<uint32_t, 3> last_ids{};
  const bool usable = repository.visit_call_rows([&graph, &last_ids](const storage::CallRowView& row) {
    for (size_t column = 0; column < 3; ++column) {
      if (!row.repeated[column]) last_ids[column] = graph.intern(row.texts[column]);
    }
    graph.rows_.push_back(Row{last_ids[0], last_ids[1], last_ids[2], row.call_type, row.line_number});
  });
  if (!usable) {
    // The sorted read is the one the load is defined by: it reports the failure, or reads rows the
    // visit would not take.
    auto edges = repository.load_call_edges();
    if (!edges) return std::unexpected(std::move(edges.error()));
    return from_edges(std::move(*edges));
  }

  std::vector<uint32_t> callers;
  std::vector<bool> is_caller(graph.names_.size(), false);
  for (const Row& r : graph.rows_) {
    if (!is_caller[r.caller]) {
      is_caller[r.caller] = true;
      callers.push_back(r.caller);
    }
  }
  std::ranges::sort(callers, [&graph](uint32_t a, uint32_t b) { return graph.names_[a] < graph.names_[b]; });
  std::vector<uint32_t> rank(graph.names_.size(), 0);
  for (uint32_t i = 0; i < callers.size(); ++i) rank[callers[i]] = i;
  std::ranges::stable_sort(graph.rows_, [&rank](const Row& a, const Row& b) {
    if (rank[a.caller] != rank[b.caller]) return rank[a.caller] < rank[b.caller];
    return a.line < b.line;
  });
  graph.index();
  return graph;
}

CallGraph CallGraph::from_edges(std::vector<CallEdge> edges) {
  CallGraph graph;
  graph.rows_.reserve(edges.size());
  for (const CallEdge& e : edges) {
    graph.rows_.push_back(Row{graph.intern(e.caller_qualified_name), graph.intern(e.callee_qualified_name),
                              graph.intern(e.caller_file), e.call_type, e.line_number});
  }
  graph.edges_ = std::move(edges);
  graph.index();
  return graph;
}

uint32_t CallGraph::intern(std::string_view text) {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(names_.size());
  const std::string& stored = texts_.emplace_back(text);
  names_.push_back(stored);
  ids_.emplace(stored, id);
  return id;
}

void CallGraph::index() {
  const size_t n = rows_.size();
  std::vector<uint32_t> caller_ids(n);
  std::vector<uint32_t> callee_ids(n);
  std::vector<size_t> positions(n);
  for (size_t i = 0; i < n; ++i) {
    caller_ids[i] = rows_[i].caller;
    callee_ids[i] = rows_[i].callee;
    positions[i] = i;
  }
  const size_t names = names_.size();
  group(names, caller_ids, positions, caller_edges_);
  group(names, callee_ids, positions, callee_edges_);
  distinct(names, callee_ids, caller_ids, callers_);
  distinct(names, caller_ids, callee_ids, callees_);
}

const std::vector<CallEdge>& CallGraph::edges() const {
  if (!edges_) {
    std::vector<CallEdge> edges;
    edges.reserve(rows_.size());
    for (const Row& r : rows_) {
      edges.push_back(CallEdge{std::string(names_[r.caller]), std::string(names_[r.callee]),
                               std::string(names_[r.file]), r.line, r.call_type});
    }
    edges_ = std::move(edges);
  }
  return *edges_;
}

const uint32_t* CallGraph::find(std::string_view name) const {
  auto it = ids_.find(name);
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
  visited[*start] = true;
  std::deque<std::pair<uint32_t, uint64_t>> queue{{*start, 0}};
  while (!queue.empty()) {
    const auto [current, depth] = queue.front();
    queue.pop_front();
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
