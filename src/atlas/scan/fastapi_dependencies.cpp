// Resolution of FastAPI dependency names to artifacts and the depth-first chain expansion.
// Among like-named definitions the one closest to the requesting module wins, so a handler in
// app.a.routes depending on get_db finds app.a.deps.get_db before app.b.deps.get_db.
#include "atlas/scan/fastapi_dependencies.h"

#include <algorithm>

namespace tovik::atlas::scan {

namespace {

// The prefix of a printed name node. For example, "Name(id='get_db', ctx=Load())" is cut down to
// "get_db" by `clean_dependency_name`.
constexpr std::string_view kNamePrefix = "Name(id=";

// The candidate of `set` nearest `module`: most leading module components shared, then the
// smallest qualified name, then the earliest.
std::optional<std::size_t> nearest_candidate(const CandidateSet& set, std::string_view module) {
  // No candidates means the name resolves to nothing. A set of one has no tree, so its only
  // position is the answer.
  if (set.positions.empty()) return std::nullopt;
  if (!set.nearest) return set.positions.front();
  // The tree returns an index into the candidate list. That list was built in `positions` order,
  // so the index maps straight back to an artifact position.
  return set.positions[set.nearest->nearest(module)];
}

CandidateSet make_candidate_set(const DependencyIndex& index, std::vector<std::size_t> positions) {
  CandidateSet set{std::move(positions), std::nullopt};
  // The tree is only worth building when there is a choice to make, that is, with two or more
  // candidates.
  if (set.positions.size() >= 2) {
    std::vector<ModuleCandidate> candidates;
    candidates.reserve(set.positions.size());
    for (std::size_t pos : set.positions) {
      candidates.push_back(ModuleCandidate{index.nodes[pos].module_path, index.nodes[pos].qualified_name});
    }
    set.nearest.emplace(candidates);
  }
  return set;
}

// The candidates of `name`: for a dotted name those with its last component as symbol whose
// qualified name ends with the whole name, otherwise every artifact of that symbol name.
const CandidateSet& candidate_set(const DependencyIndex& index, const std::string& name, std::size_t last_dot) {
  // A cached set is returned by reference. This is sound because references to
  // `std::unordered_map` elements stay valid when later insertions rehash the map.
  if (auto it = index.candidate_sets.find(name); it != index.candidate_sets.end()) return it->second;
  std::vector<std::size_t> positions;
  const std::string_view symbol =
      last_dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(last_dot + 1);
  if (auto it = index.by_symbol.find(symbol); it != index.by_symbol.end()) {
    if (last_dot == std::string::npos) {
      positions = it->second;
    } else {
      for (std::size_t pos : it->second) {
        // A dotted name such as "deps.get_db" is looked up under the symbol "get_db". Only
        // candidates whose qualified name ends with the whole dotted text are kept, such as
        // "app.a.deps.get_db".
        if (index.nodes[pos].qualified_name.ends_with(name)) positions.push_back(pos);
      }
    }
  }
  return index.candidate_sets.try_emplace(name, make_candidate_set(index, std::move(positions))).first->second;
}

}  // namespace

// Each node's position equals its artifact index. `by_symbol` lists positions in artifact order,
// so ties in `nearest_candidate` fall to the earliest artifact.
DependencyIndex build_dependency_index(const std::vector<Artifact>& artifacts) {
  DependencyIndex index;
  index.nodes.reserve(artifacts.size());
  index.by_symbol.reserve(artifacts.size());
  index.by_qualified.reserve(artifacts.size());
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const Artifact& a = artifacts[i];
    DependencyNode node{a.qualified_name, a.module_path, {}};
    for (const std::string& dep : a.direct_dependencies) node.dependencies.push_back(clean_dependency_name(dep));
    index.nodes.push_back(std::move(node));
    index.by_symbol[a.symbol_name].push_back(i);
    index.by_qualified.insert_or_assign(a.qualified_name, i);
  }
  return index;
}

std::string clean_dependency_name(std::string_view text) {
  // The length check guarantees that the quote character after the prefix exists. A missing
  // closing quote leaves the text unchanged.
  if (text.size() > kNamePrefix.size() && text.starts_with(kNamePrefix)) {
    const char quote = text[kNamePrefix.size()];
    if (quote == '\'' || quote == '"') {
      std::string_view rest = text.substr(kNamePrefix.size() + 1);
      std::size_t close = rest.find(quote);
      if (close != std::string_view::npos) return std::string(rest.substr(0, close));
    }
  }
  return std::string(text);
}

// For example, "app.a.routes" and "app.a.deps" share "app" and "a", giving 2. "app" and "app.x"
// give 1, because counting stops when either side runs out of components.
std::size_t common_module_prefix_len(std::string_view a, std::string_view b) {
  std::size_t count = 0;
  while (true) {
    std::size_t ea = a.find('.');
    std::size_t eb = b.find('.');
    if (a.substr(0, ea) != b.substr(0, eb)) return count;
    ++count;
    if (ea == std::string_view::npos || eb == std::string_view::npos) return count;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

std::optional<std::size_t> resolve_dependency(const DependencyIndex& index, std::string_view module,
                                              std::string_view text) {
  const std::string name = clean_dependency_name(text);
  const std::size_t last_dot = name.rfind('.');
  // An exact qualified name beats proximity. Otherwise the dotted name falls through to the suffix
  // candidates.
  if (last_dot != std::string::npos) {
    if (auto it = index.by_qualified.find(name); it != index.by_qualified.end()) return it->second;
  } else {
    // A name defined once needs no set.
    auto it = index.by_symbol.find(name);
    if (it == index.by_symbol.end()) return std::nullopt;
    if (it->second.size() == 1) return it->second.front();
  }
  return nearest_candidate(candidate_set(index, name, last_dot), module);
}

void expand_dependency_chain(const DependencyIndex& index, std::string_view text, std::size_t depth,
                             DependencyChainContext& context) {
  // Direct dependencies start at depth 0, so with a limit of 25, depths 0 to 24 are expanded.
  if (depth >= context.max_depth) return;
  std::string name = clean_dependency_name(text);
  std::optional<std::size_t> target = resolve_dependency(index, context.module, name);
  // The key is keyed by the resolved artifact, so "get_db" and "app.deps.get_db" count as the same
  // node for cycle detection. Unresolved names are keyed by their own text.
  std::string key = target ? std::string(index.nodes[*target].qualified_name) : name;
  if (context.on_path.contains(key)) return;
  // The chain keeps each name once, at its first depth-first visit. Unresolved names are listed
  // but have nothing to expand.
  if (context.seen.insert(name).second) context.chain.push_back(name);
  if (!target) return;
  // Only the current path is marked, and the mark is removed again below. A dependency shared by
  // two branches is therefore walked twice but listed once, while a true cycle stops.
  context.on_path.insert(key);
  for (const std::string& dep : index.nodes[*target].dependencies) {
    expand_dependency_chain(index, dep, depth + 1, context);
  }
  context.on_path.erase(key);
}

void fill_dependency_chains(std::vector<Artifact>& artifacts) {
  // Most projects have few dependency-injected handlers; without any there is nothing to resolve.
  if (std::ranges::none_of(artifacts, [](const Artifact& a) { return !a.direct_dependencies.empty(); })) return;
  // The index views the artifacts' names. This loop writes only `dependency_chain`, so those views
  // stay valid.
  const DependencyIndex index = build_dependency_index(artifacts);
  for (Artifact& artifact : artifacts) {
    if (artifact.direct_dependencies.empty()) continue;
    // A fresh context per artifact keeps one handler's `seen` names from hiding entries in
    // another's chain.
    DependencyChainContext context;
    context.module = artifact.module_path;
    for (const std::string& dep : artifact.direct_dependencies) {
      expand_dependency_chain(index, clean_dependency_name(dep), 0, context);
    }
    artifact.dependency_chain = std::move(context.chain);
  }
}

}  // namespace tovik::atlas::scan
