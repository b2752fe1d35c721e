// Impact analysis: callers and importers found, their files and distances, the test-file count,
// the endpoints that reach a function, the risk levels and the summaries.
#include "atlas/analyses/impact.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <deque>
#include <random>
#include <unordered_set>

#include "graph_fixtures.h"

namespace tovik::atlas::analyses {
namespace {

using testing::Call;
using testing::call_graph_of;
using testing::import_graph_of;

// Builds the item expected for a function found through the call graph; the third field stays
// empty because every function case here expects it empty.
AffectedItem caller(std::string name, std::string file, ImpactType type, uint64_t distance) {
  return AffectedItem{std::move(name), std::move(file), std::nullopt, type, distance};
}

// An importer is named by its own path, so the path fills both the name and the file.
AffectedItem importer(std::string file, ImpactType type, uint64_t distance) {
  return AffectedItem{file, file, std::nullopt, type, distance};
}

// No edge names "x.y", so every counter stays zero and the summary takes its "no detected impact
// (none)" form instead of listing counters.
TEST(FunctionImpactTest, UnknownNameHasNoImpact) {
  const CallGraph calls = call_graph_of({{"app.a", "app.b"}});
  const ImpactReport r = analyze_function_impact(calls, {}, "x.y");
  EXPECT_EQ(r.target, "x.y");
  EXPECT_EQ(r.risk_level, RiskLevel::None);
  EXPECT_EQ(r.direct_callers + r.transitive_callers + r.test_files + r.api_endpoints, 0u);
  EXPECT_TRUE(r.affected_items.empty());
  EXPECT_EQ(r.summary, "Change to 'x.y' has no detected impact (none)");
}

TEST(FunctionImpactTest, DirectCallersFirstThenTransitiveOnesAtDistanceTwo) {
  // t <- b <- a <- root, and t <- c; a and root are transitive whatever their real depth.
  const CallGraph calls = call_graph_of({{"a", "b", "a.py"},
                                         {"b", "t", "b.py"},
                                         {"c", "t", "c.py"},
                                         {"root", "a", "root.py"}});
  // b and c call t directly, so they are at distance 1. a calls b, and root calls a, which puts
  // root three calls away. Both are still expected at distance 2, so transitive callers share one
  // distance whatever their depth. Direct callers come before transitive ones, each kind in the
  // order its edges were given.
  const ImpactReport r = analyze_function_impact(calls, {}, "t");
  const std::vector<AffectedItem> expected = {
      caller("b", "b.py", ImpactType::DirectCaller, 1),
      caller("c", "c.py", ImpactType::DirectCaller, 1),
      caller("a", "a.py", ImpactType::TransitiveCaller, 2),
      caller("root", "root.py", ImpactType::TransitiveCaller, 2),
  };
  EXPECT_EQ(r.affected_items, expected);
  EXPECT_EQ(r.direct_callers, 2u);
  EXPECT_EQ(r.transitive_callers, 2u);
  EXPECT_EQ(r.direct_importers + r.transitive_importers, 0u);
  // Four callers in all falls in the 3 to 9 band that RiskFollowsTheNumberOfCallers expects to be
  // Medium.
  EXPECT_EQ(r.risk_level, RiskLevel::Medium);
  // Only the non-zero counters appear in the summary; the zero importer, test-file and endpoint
  // counts are left out.
  EXPECT_EQ(r.summary, "Change to 't' affects: 2 direct caller(s), 2 transitive caller(s) [Risk: medium]");
}

TEST(FunctionImpactTest, ACallerIsReportedInTheFileOfItsOwnCalls) {
  // In load order the first edge naming b.b_helper is the one from a.a_main, made in a.py; the
  // helper itself lives in b.py, where its own call is made.
  const CallGraph calls = call_graph_of({{"a.a_main", "b.b_helper", "a.py"}, {"b.b_helper", "app.target", "b.py"}});
  // b.b_helper first appears as a callee in a.py, yet it must be reported in b.py. The caller's
  // file therefore comes from its own outgoing edge, as FileForSymbolPrefersTheNamesOwnEdges
  // shows.
  const ImpactReport r = analyze_function_impact(calls, {}, "app.target");
  ASSERT_EQ(r.affected_items.size(), 2u);
  EXPECT_EQ(r.affected_items[0], caller("b.b_helper", "b.py", ImpactType::DirectCaller, 1));
  EXPECT_EQ(r.affected_items[1], caller("a.a_main", "a.py", ImpactType::TransitiveCaller, 2));
}

TEST(FunctionImpactTest, FileForSymbolPrefersTheNamesOwnEdges) {
  const CallGraph calls = call_graph_of({{"a.main", "b.helper", "a.py"},
                                         {"a.main", "c.leaf", "a.py"},
                                         {"b.helper", "c.leaf", "b.py"},
                                         {"b.helper", "d.other", "b2.py"},
                                         {"z.last", "c.leaf", "z.py"}});
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"b.helper", "b.py"},  // its first own edge, not the earlier edge that calls it
      {"a.main", "a.py"},
      {"c.leaf", "a.py"},    // calls nothing: the first edge that calls it
      {"unknown", ""},
  };
  // A name that appears in no edge gives an empty string rather than an error.
  for (const Case& c : cases) EXPECT_EQ(find_file_for_symbol(calls, c.name), c.expected) << c.name;
}

TEST(FunctionImpactTest, RiskFollowsTheNumberOfCallers) {
  struct Case {
    int callers;
    RiskLevel expected;
  };
  // The bands these cases fix are: 0 is None, 1 to 2 is Low, 3 to 9 is Medium and 10 or more is
  // High.
  const Case cases[] = {{0, RiskLevel::None},   {1, RiskLevel::Low},    {2, RiskLevel::Low},   {3, RiskLevel::Medium},
                        {9, RiskLevel::Medium}, {10, RiskLevel::High}, {25, RiskLevel::High}};
  for (const Case& c : cases) {
    // Half direct, half one step further out: the rule adds both kinds.
    std::vector<Call> edges;
    // For 3 callers this builds f100->target, f101->f100 and f102->target. Even indices call
    // target directly, and each odd one calls the name before it, so it sits at distance 2. The
    // two kinds always add up to `callers`.
    for (int i = 0; i < c.callers; ++i) {
      // Starting at 100 keeps every name three digits long, up to f124, so sorting by caller text
      // matches numeric order.
      const std::string name = "f" + std::to_string(100 + i);
      edges.push_back(Call{name, i % 2 == 0 ? "target" : "f" + std::to_string(100 + i - 1)});
    }
    std::ranges::stable_sort(edges, [](const Call& x, const Call& y) { return x.caller < y.caller; });
    const ImpactReport r = analyze_function_impact(call_graph_of(edges), {}, "target");
    // The rule is tested on the sum: only the total number of callers decides the band, not how
    // they split between direct and transitive.
    EXPECT_EQ(r.direct_callers + r.transitive_callers, static_cast<uint64_t>(c.callers)) << c.callers;
    EXPECT_EQ(r.risk_level, c.expected) << c.callers;
  }
}

TEST(FunctionImpactTest, SelfCallsAndUnresolvedCalleeTexts) {
  const CallGraph self = call_graph_of({{"app.t", "app.t"}, {"app.u", "app.t"}});
  // The edge app.t -> app.t makes app.t a direct caller of itself, so two direct callers are
  // counted. A self call does not make it transitive as well.
  const ImpactReport r = analyze_function_impact(self, {}, "app.t");
  EXPECT_EQ(r.direct_callers, 2u);
  EXPECT_EQ(r.transitive_callers, 0u);
  // The self-calling edge is listed first, so its item comes first among the direct callers.
  EXPECT_EQ(r.affected_items.front().qualified_name, "app.t");

  // The callee is stored as written at the call site: "get_order" is no call of the full name.
  const CallGraph short_name = call_graph_of({{"app.api.show", "get_order"}});
  // No name resolution happens, so the bare text "get_order" never matches the qualified target.
  EXPECT_EQ(analyze_function_impact(short_name, {}, "app.services.orders.get_order").direct_callers, 0u);
}

TEST(FunctionImpactTest, TestFilesAreCountedPerItemAndNeverRaiseTheRisk) {
  struct Case {
    std::string file;
    bool is_test;
  };
  // The cases fit a case-sensitive match of "test_" or "_test" in the path. "latest_news" holds
  // "test_", while "contest", "conftest" and "Test_x" hold neither, and the "tests/" folder alone
  // does not count.
  const Case cases[] = {{"tests/test_orders.py", true}, {"app/latest_news.py", true}, {"app/orders_test.py", true},
                        {"app/contest.py", false},      {"tests/conftest.py", false}, {"app/Test_x.py", false}};
  for (const Case& c : cases) {
    const ImpactReport r = analyze_function_impact(call_graph_of({{"f", "t", c.file}}), {}, "t");
    EXPECT_EQ(r.test_files, c.is_test ? 1u : 0u) << c.file;
    // Each case has a single caller, so it is Low whether or not its file counts as a test file.
    EXPECT_EQ(r.risk_level, RiskLevel::Low) << c.file;
  }
  // Two callers in one test file count twice.
  const ImpactReport two = analyze_function_impact(
      call_graph_of({{"tests.test_a.one", "t", "tests/test_a.py"}, {"tests.test_a.two", "t", "tests/test_a.py"}}), {}, "t");
  // The count is per affected item, not per distinct file: two callers in tests/test_a.py give 2.
  EXPECT_EQ(two.test_files, 2u);
}

TEST(FunctionImpactTest, TheSummaryNamesEachNonZeroCounterInOrder) {
  // 2 direct and 5 transitive callers, one of them in a test file, no endpoint.
  const CallGraph calls = call_graph_of({{"d1", "app.db.get_session", "app/d1.py"},
                                         {"d2", "app.db.get_session", "app/d2.py"},
                                         {"t1", "d1", "app/t1.py"},
                                         {"t2", "t1", "app/t2.py"},
                                         {"t3", "t2", "tests/test_t3.py"},
                                         {"t4", "d2", "app/t4.py"},
                                         {"t5", "t4", "app/t5.py"}});
  // d1 and d2 call the target directly. t1 and t4 are two calls away, and t2, t5 and t3 are
  // further out, so there are 5 transitive callers. t3 sits in tests/test_t3.py, which gives 1
  // test file. Seven callers make the risk Medium.
  const ImpactReport r = analyze_function_impact(calls, {}, "app.db.get_session");
  EXPECT_EQ(r.summary,
            "Change to 'app.db.get_session' affects: 2 direct caller(s), 5 transitive caller(s), 1 test file(s) "
            "[Risk: medium]");
}

// A chain endpoint -> h1 -> ... -> h{steps-1} -> target of `steps` calls.
std::vector<Call> chain_from(const std::string& endpoint, int steps, const std::string& target) {
  // With steps = 1 the only edge is endpoint->target. With steps = 10 the chain runs endpoint, h1
  // to h9, then target, which is 10 edges and 10 callers.
  std::vector<Call> calls;
  std::string from = endpoint;
  for (int i = 1; i < steps; ++i) {
    const std::string next = endpoint + ".h" + std::to_string(i);
    calls.push_back(Call{from, next});
    from = next;
  }
  calls.push_back(Call{from, target});
  return calls;
}

TEST(FunctionImpactTest, EndpointsReachingTheTargetMakeItCritical) {
  struct Case {
    const char* name;
    int steps;
    bool exposed;
  };
  // Ten calls away still exposes the target and eleven does not, which puts the reach limit at 10
  // calls. Eleven callers without an endpoint are High.
  const Case cases[] = {{"direct_call", 1, true}, {"ten_calls_away", 10, true}, {"eleven_calls_away", 11, false}};
  for (const Case& c : cases) {
    std::vector<Call> edges = chain_from("api.ep", c.steps, "svc.target");
    std::ranges::stable_sort(edges, [](const Call& x, const Call& y) { return x.caller < y.caller; });
    const std::vector<EndpointRef> endpoints = {{"api.ep", "app/api.py"}};
    const ImpactReport r = analyze_function_impact(call_graph_of(edges), endpoints, "svc.target");
    EXPECT_EQ(r.api_endpoints, c.exposed ? 1u : 0u) << c.name;
    // An endpoint raises the risk to Critical whatever the caller count: one direct caller would
    // otherwise be Low, and ten would be High.
    EXPECT_EQ(r.risk_level, c.exposed ? RiskLevel::Critical : RiskLevel::High) << c.name;
    if (c.exposed) {
      // The endpoint item has distance 0 and comes last. Its file comes from the EndpointRef,
      // because the chain's edges carry no file.
      EXPECT_EQ(r.affected_items.back(), caller("api.ep", "app/api.py", ImpactType::ApiExposure, 0)) << c.name;
      EXPECT_TRUE(r.summary.ends_with(", 1 API endpoint(s) [Risk: critical]")) << r.summary;
    }
  }
}

TEST(FunctionImpactTest, EndpointsComeLastInIndexOrderAndNeverExposeThemselves) {
  const CallGraph calls = call_graph_of({{"api.a", "svc.t"}, {"api.b", "svc.t"}, {"svc.t", "db.q"}});
  const std::vector<EndpointRef> endpoints = {
      {"api.b", "app/a_first.py"},
      {"api.a", "app/b_second.py"},
      {"svc.t", "app/svc.py"},
  };
  // api.a and api.b are the direct items 0 and 1. Their endpoint items then follow the order of
  // the endpoints list, not the order of the graph, and each takes its file from that list.
  const ImpactReport r = analyze_function_impact(calls, endpoints, "svc.t");
  ASSERT_EQ(r.affected_items.size(), 4u);
  EXPECT_EQ(r.affected_items[2], caller("api.b", "app/a_first.py", ImpactType::ApiExposure, 0));
  EXPECT_EQ(r.affected_items[3], caller("api.a", "app/b_second.py", ImpactType::ApiExposure, 0));
  // svc.t is an endpoint too, but analysing an endpoint's own handler does not count it.
  EXPECT_EQ(r.api_endpoints, 2u);
}

// Whether a forward breadth-first walk of at most 10 calls from `endpoint` reaches `target`.
bool forward_walk_reaches(const CallGraph& calls, const std::string& endpoint, const std::string& target) {
  // The start name is marked visited before the walk, so an endpoint that is the target itself is
  // never counted as reaching it. The test above expects the same.
  std::unordered_set<std::string> visited{endpoint};
  std::deque<std::pair<std::string, int>> queue{{endpoint, 0}};
  bool reached = false;
  while (!queue.empty()) {
    auto [name, depth] = queue.front();
    queue.pop_front();
    // Names at depth 10 are recorded but not expanded, so the callees found lie at most 10 calls
    // from the endpoint.
    if (depth >= 10) continue;
    for (std::string_view callee : calls.callees_of(name)) {
      if (!visited.insert(std::string(callee)).second) continue;
      // The walk carries on after the target is found. That does not change the result, only how
      // long the walk takes.
      reached = reached || callee == target;
      queue.emplace_back(std::string(callee), depth + 1);
    }
  }
  return reached;
}

TEST(FunctionImpactTest, EndpointsCountedAreExactlyThoseWhoseForwardWalkReachesTheTarget) {
  // A fixed seed makes the 300 rounds the same on every run, so a failure reports a round that can
  // be replayed.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const int names = 3 + static_cast<int>(rng() % 30);
    std::vector<Call> edges;
    // There are 3 to 32 names and 0 to 59 edges. Self calls, duplicate edges and names with no
    // edges all occur, and every name is also an endpoint.
    const int edge_count = static_cast<int>(rng() % 60);
    for (int e = 0; e < edge_count; ++e) {
      edges.push_back(Call{"n" + std::to_string(rng() % names), "n" + std::to_string(rng() % names)});
    }
    std::ranges::stable_sort(edges, [](const Call& x, const Call& y) { return x.caller < y.caller; });
    const CallGraph calls = call_graph_of(edges);
    std::vector<EndpointRef> endpoints;
    for (int i = 0; i < names; ++i) endpoints.push_back({"n" + std::to_string(i), "app.py"});
    const std::string target = "n" + std::to_string(rng() % names);
    uint64_t expected = 0;
    for (const EndpointRef& e : endpoints) expected += forward_walk_reaches(calls, e.qualified_name, target) ? 1 : 0;
    // The report must count exactly the endpoints this independent forward walk reaches, tested
    // against the report's own way of finding them.
    ASSERT_EQ(analyze_function_impact(calls, endpoints, target).api_endpoints, expected) << "round " << round;
  }
}

TEST(FileImpactTest, ImportersDirectThenTransitive) {
  const auto imports = import_graph_of({{"app/api.py", "app/svc.py"},
                                        {"app/main.py", "app/api.py"},
                                        {"app/svc.py", "app/db.py"},
                                        {"tests/test_db.py", "app/db.py"}});
  // db.py is imported by svc.py and tests/test_db.py. api.py imports svc.py, and main.py imports
  // api.py, three steps out, yet main.py is still at distance 2. Only tests/test_db.py counts as a
  // test file, and four importers make the risk Medium.
  const ImpactReport r = analyze_file_impact(imports, "app/db.py");
  const std::vector<AffectedItem> expected = {
      importer("app/svc.py", ImpactType::DirectImporter, 1),
      importer("tests/test_db.py", ImpactType::DirectImporter, 1),
      importer("app/api.py", ImpactType::TransitiveImporter, 2),
      importer("app/main.py", ImpactType::TransitiveImporter, 2),
  };
  EXPECT_EQ(r.affected_items, expected);
  EXPECT_EQ(r.direct_importers, 2u);
  EXPECT_EQ(r.transitive_importers, 2u);
  EXPECT_EQ(r.test_files, 1u);
  // A file analysis fills only the importer counters and leaves the caller and endpoint counts at
  // zero.
  EXPECT_EQ(r.direct_callers + r.transitive_callers + r.api_endpoints, 0u);
  EXPECT_EQ(r.risk_level, RiskLevel::Medium);
  EXPECT_EQ(r.summary,
            "Change to 'app/db.py' affects: 2 direct importer(s), 2 transitive importer(s), 1 test file(s) "
            "[Risk: medium]");
}

TEST(FileImpactTest, ManyImportersAreHighNeverCriticalAndPathsMatchExactly) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 12; ++i) pairs.emplace_back("app/m" + std::to_string(i) + ".py", "app/x.py");
  const auto imports = import_graph_of(pairs);
  // Twelve direct importers give High. analyze_file_impact takes no endpoints, so nothing here can
  // make it Critical.
  const ImpactReport r = analyze_file_impact(imports, "app/x.py");
  EXPECT_EQ(r.direct_importers, 12u);
  EXPECT_EQ(r.risk_level, RiskLevel::High);

  // Paths are compared as text with no normalising, so "./app/x.py" matches no importer edge.
  const ImpactReport dotted = analyze_file_impact(imports, "./app/x.py");
  EXPECT_TRUE(dotted.affected_items.empty());
  EXPECT_EQ(dotted.risk_level, RiskLevel::None);
  EXPECT_EQ(dotted.summary, "Change to './app/x.py' has no detected impact (none)");
}

}  // namespace
}  // namespace tovik::atlas::analyses
