// The dependency pass: name cleaning, module proximity, resolution and chain expansion.
#include "atlas/scan/fastapi_dependencies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tovik::atlas::scan {
namespace {

// The qualified name is read from symbol before symbol is moved into the artifact; reversing these
// two steps would leave a qualified name ending in an empty symbol.
Artifact art(std::string symbol, std::string module, std::vector<std::string> deps = {}) {
  Artifact a;
  a.qualified_name = module + "." + symbol;
  a.symbol_name = std::move(symbol);
  a.module_path = std::move(module);
  a.direct_dependencies = std::move(deps);
  return a;
}

std::string qualified_at(const DependencyIndex& index, std::optional<std::size_t> pos) {
  return pos ? std::string(index.nodes[*pos].qualified_name) : "<none>";
}

// Only an exact "Name(id=" at the very start, followed by a quote and a matching closing quote, is
// reduced to the identifier between the quotes. Any other text, including dotted names, comes back
// unchanged.
TEST(CleanDependencyName, StripsPrintedNameNodesOnly) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"single_quotes", "Name(id='get_db', ctx=Load())", "get_db"},
      {"double_quotes", "Name(id=\"get_db\", ctx=Load())", "get_db"},
      {"empty_identifier", "Name(id='', ctx=Load())", ""},
      {"missing_closing_quote", "Name(id='get_db", "Name(id='get_db"},
      {"quote_kinds_must_match", "Name(id='get_db\"", "Name(id='get_db\""},
      {"prefix_only", "Name(id=", "Name(id="},
      {"prefix_not_at_start", " Name(id='x')", " Name(id='x')"},
      {"prefix_case_matters", "name(id='x')", "name(id='x')"},
      {"dotted_name_unchanged", "deps.get_db", "deps.get_db"},
      {"call_text_unchanged", "Call(func=Attribute(...))", "Call(func=Attribute(...))"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_dependency_name(c.input), c.expected) << c.name;
}

// Components are compared whole, so "app" and "application" share none. Two empty strings share
// one empty component, and empty components between dots match like any other. "a." against "a."
// gives 2 for "a" and the empty tail.
TEST(CommonModulePrefixLen, CountsEqualLeadingComponents) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t expected;
  };
  const Case cases[] = {
      {"app.api.users", "app.api.deps", 2}, {"app", "application", 0}, {"a.b", "a.b", 2},
      {"", "", 1},                          {"a..b", "a..c", 2},       {"a.", "a.", 2},
      {"a.b.c", "a", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(common_module_prefix_len(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// The candidate sharing the most leading module components with the requester wins. From
// "app.a.routes", "app.a.deps" shares 2 and "app.b.deps" shares 1. Printed name nodes are cleaned
// before lookup, and an unknown name gives nothing.
TEST(ResolveDependency, PrefersNearestModuleThenSmallerQualifiedName) {
  const std::vector<Artifact> artifacts = {
      art("get_db", "app.b.deps"),
      art("get_db", "app.a.deps"),
      art("only_once", "far.away.module"),
  };
  const DependencyIndex index = build_dependency_index(artifacts);
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "app.a.routes", "get_db")), "app.a.deps.get_db");
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "app.b.routes", "get_db")), "app.b.deps.get_db");
  // Equally far from both: the smaller qualified name wins.
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "other.routes", "get_db")), "app.a.deps.get_db");
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "x", "only_once")), "far.away.module.only_once");
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "x", "Name(id='only_once', ctx=Load())")),
            "far.away.module.only_once");
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "x", "missing")), "<none>");
}

// A dotted name first tries an exact qualified match. Otherwise it takes the candidates of its
// last component whose qualified name ends with the whole text, and the nearest of those wins.
TEST(ResolveDependency, DottedNamesMatchQualifiedNamesOrTextualSuffixes) {
  const std::vector<Artifact> artifacts = {
      art("get_db", "app.a.deps"),
      art("get_db", "app.mydeps"),
      art("get_db", "lib.db"),
  };
  const DependencyIndex index = build_dependency_index(artifacts);
  // An exact qualified name wins even when another candidate sits closer to the requester.
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "app.a.routes", "lib.db.get_db")), "lib.db.get_db");
  // A suffix needs no component boundary: app.mydeps.get_db ends with deps.get_db.
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "app.a.routes", "deps.get_db")), "app.a.deps.get_db");
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "app.mydeps.x", "deps.get_db")), "app.mydeps.get_db");
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "app", "x.get_db")), "<none>");
  EXPECT_EQ(qualified_at(index, resolve_dependency(index, "app", "deps.unknown")), "<none>");
}

// With a shared qualified name the by-qualified map keeps the later position, 1. A plain lookup
// ties on both proximity and name, so artifact order picks position 0, while the dotted exact
// lookup returns 1.
TEST(ResolveDependency, SharedQualifiedNameKeepsLastButPlainLookupSortsFirst) {
  const std::vector<Artifact> artifacts = {art("dup", "m"), art("dup", "m")};
  const DependencyIndex index = build_dependency_index(artifacts);
  EXPECT_EQ(index.by_qualified.at("m.dup"), 1u);
  EXPECT_EQ(resolve_dependency(index, "m", "dup"), std::optional<std::size_t>(0));
  EXPECT_EQ(resolve_dependency(index, "m", "m.dup"), std::optional<std::size_t>(1));
}

// The straightforward form of resolution: every candidate of the name, stably sorted by proximity
// to the requesting module, then by qualified name; the first wins.
std::optional<std::size_t> resolve_by_sorting(const DependencyIndex& index, std::string_view module,
                                              const std::string& name) {
  std::vector<std::size_t> candidates;
  // A dotted name takes the exact qualified match when there is one. Otherwise it filters the
  // symbol after the last dot by a plain text suffix.
  const std::size_t last_dot = name.rfind('.');
  if (last_dot != std::string::npos) {
    if (auto it = index.by_qualified.find(name); it != index.by_qualified.end()) return it->second;
    auto it = index.by_symbol.find(std::string_view(name).substr(last_dot + 1));
    if (it == index.by_symbol.end()) return std::nullopt;
    for (std::size_t pos : it->second) {
      if (index.nodes[pos].qualified_name.ends_with(name)) candidates.push_back(pos);
    }
  } else if (auto it = index.by_symbol.find(name); it != index.by_symbol.end()) {
    candidates = it->second;
  }
  if (candidates.empty()) return std::nullopt;
  // A stable sort keeps artifact order for full ties, which is how a repeated qualified name
  // resolves to its first artifact.
  std::ranges::stable_sort(candidates, [&](std::size_t a, std::size_t b) {
    const DependencyNode& na = index.nodes[a];
    const DependencyNode& nb = index.nodes[b];
    const std::size_t pa = common_module_prefix_len(module, na.module_path);
    const std::size_t pb = common_module_prefix_len(module, nb.module_path);
    if (pa != pb) return pa > pb;
    return na.qualified_name < nb.qualified_name;
  });
  return candidates.front();
}

TEST(ResolveDependency, ManyLikeNamedCandidatesResolveAsSortingThemWould) {
  // Modules drawn from few components (empty ones too) make deep shared prefixes and exact ties;
  // qualified names drawn apart from the modules make the tie-break by name and by artifact order
  // (repeated qualified names) matter.
  std::mt19937 random(36);
  const std::vector<std::string> components = {"app", "svc", "a", "", "deps"};
  const std::vector<std::string> symbols = {"get_db", "get_user", "dup"};
  const std::vector<std::string> owners = {"", "app.", "z.", "app.a.", "deps."};
  // Each module has one to four components drawn from this list, the empty one included.
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto module = [&] {
    std::string m = pick(components);
    for (std::size_t depth = random() % 4; depth > 0; --depth) m += "." + pick(components);
    return m;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<Artifact> artifacts;
    for (int i = 0; i < 60; ++i) {
      Artifact a = art(pick(symbols), module());
      // About half the artifacts get a qualified name unrelated to their module. This makes
      // proximity and qualified name disagree.
      if (random() % 2) a.qualified_name = pick(owners) + a.symbol_name;
      artifacts.push_back(std::move(a));
    }
    const DependencyIndex index = build_dependency_index(artifacts);
    const std::vector<std::string> names = {"get_db", "get_user", "dup",      "missing",   "deps.get_db",
                                            "a.get_user", "z.dup", "app.dup", "x.get_db", "Name(id='dup')"};
    // Each name asked from many modules, twice: the second answer comes from the kept candidates.
    for (int query = 0; query < 200; ++query) {
      const std::string requester = module();
      const std::string name = pick(names);
      // The reference does not clean names, so it is given the cleaned text, while
      // resolve_dependency gets the raw one.
      const auto expected = resolve_by_sorting(index, requester, clean_dependency_name(name));
      EXPECT_EQ(resolve_dependency(index, requester, name), expected) << name << " from " << requester;
    }
  }
}

// Each chain is a depth-first preorder of cleaned names, with each name added once. From
// "handler", auth leads to db and then settings; "unresolved" is kept but not expanded, and the
// later "db" is skipped. Artifacts with no direct dependencies keep their chain as it was.
TEST(FillDependencyChains, ExpandsDepthFirstOncePerName) {
  std::vector<Artifact> artifacts = {
      art("handler", "app.routes", {"Name(id='auth', ctx=Load())", "db"}),
      art("auth", "app.deps", {"db", "settings", "unresolved"}),
      art("db", "app.deps", {"settings"}),
      art("settings", "app.config"),
      art("plain", "app.routes"),
  };
  artifacts[4].dependency_chain = {"kept"};
  fill_dependency_chains(artifacts);
  EXPECT_EQ(artifacts[0].dependency_chain, (std::vector<std::string>{"auth", "db", "settings", "unresolved"}));
  EXPECT_EQ(artifacts[1].dependency_chain, (std::vector<std::string>{"db", "settings", "unresolved"}));
  EXPECT_EQ(artifacts[3].dependency_chain, std::vector<std::string>{});
  // Without direct dependencies the chain is left as it was.
  EXPECT_EQ(artifacts[4].dependency_chain, std::vector<std::string>{"kept"});
}

// Only names already in the chain are skipped, so an artifact's own name can appear in its chain:
// "a" lists b and then a. The bounded line keeps d0 through d24, so the chain's length equals
// kMaxDependencyDepth.
TEST(FillDependencyChains, CyclesEndAndDepthIsBounded) {
  std::vector<Artifact> cycle = {
      art("a", "m", {"b"}),
      art("b", "m", {"a"}),
      art("h", "m", {"a"}),
  };
  fill_dependency_chains(cycle);
  EXPECT_EQ(cycle[2].dependency_chain, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cycle[0].dependency_chain, (std::vector<std::string>{"b", "a"}));

  // A straight line of 30 dependencies below a handler: names down to depth 24 are kept.
  std::vector<Artifact> line;
  line.push_back(art("handler", "m", {"d0"}));
  for (int i = 0; i < 30; ++i) {
    std::vector<std::string> next;
    if (i + 1 < 30) next.push_back("d" + std::to_string(i + 1));
    line.push_back(art("d" + std::to_string(i), "m", next));
  }
  fill_dependency_chains(line);
  ASSERT_EQ(line[0].dependency_chain.size(), kMaxDependencyDepth);
  EXPECT_EQ(line[0].dependency_chain.back(), "d24");
}

}  // namespace
}  // namespace tovik::atlas::scan
