// Building a capsule from in-memory artifacts and call graphs: the endpoint record, every group
// with its scores, the unresolved edges in step order, strict mode, and the limits of the walks
// on cyclic and large graphs.
#include "atlas/fastapi/capsule_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "atlas/fastapi/capsule_candidates.h"
#include "capsule_fixture.h"

namespace tovik::atlas::fastapi {
namespace {

using testing::artifact;
using testing::calls;
using testing::endpoint;

// Only the handler name is set; depths, node limits and strict keep their defaults.
TruthCapsuleRequest for_handler(std::string name) {
  TruthCapsuleRequest request;
  request.handler_qualified_name = std::move(name);
  return request;
}

// EXPECT rather than ASSERT records the failure and returns an empty capsule, so a test keeps
// checking after a build error.
TruthCapsule build(const std::vector<Artifact>& artifacts, const CallGraph& graph, const TruthCapsuleRequest& request) {
  auto capsule = build_truth_capsule(CapsuleLookup::over(artifacts), graph, request);
  EXPECT_TRUE(capsule) << capsule.error().to_string();
  return capsule ? std::move(*capsule) : TruthCapsule{};
}

std::vector<std::pair<std::string, float>> symbols_and_scores(const std::vector<CapsuleItem>& items) {
  std::vector<std::pair<std::string, float>> out;
  for (const CapsuleItem& item : items) out.emplace_back(item.span.symbol.value_or("<none>"), item.score);
  return out;
}

// Unresolved edges as kind and detail, in the capsule's own order.
std::vector<std::pair<std::string, std::string>> edges_of(const TruthCapsule& capsule) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const UnresolvedEdge& edge : capsule.unresolved) out.emplace_back(edge.kind, edge.detail);
  return out;
}

using Scored = std::vector<std::pair<std::string, float>>;
using Edges = std::vector<std::pair<std::string, std::string>>;

// Only a Name(id=...) with matching single or double quotes is unwrapped, and an empty id gives an
// empty string. Mismatched quotes, an unquoted id or a cut-off text come back unchanged, as does a
// plain identifier.
TEST(StripNameReprTest, TakesTheIdentifierOutOfAPrintedNameNode) {
  const std::pair<const char*, const char*> cases[] = {
      {"Name(id='get_db', ctx=Load())", "get_db"},
      {"Name(id=\"get_db\")", "get_db"},
      {"Name(id='')", ""},
      {"Name(id='get_db\")", "Name(id='get_db\")"},  // the quotes must match
      {"Name(id=x)", "Name(id=x)"},
      {"Name(id=", "Name(id="},
      {"get_db", "get_db"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_name_repr(text), expected) << text;
}

TEST(TruthCapsuleTest, RecordsTheEndpointAndItsHandler) {
  Artifact handler = endpoint("app.api.items.read_item", "get", "/items/{item_id}", 4);
  handler.hash = "abc";
  const std::vector<Artifact> artifacts{handler, endpoint("app.main.x", std::nullopt, "/x")};
  const CallGraph graph = calls({});

  TruthCapsule capsule = build(artifacts, graph, for_handler("app.api.items.read_item"));
  // The id is "fastapi_capsule", the upper-cased method, the path and the handler, joined by
  // colons. Without a method that slot stays empty, which gives the "::" seen below.
  EXPECT_EQ(capsule.capsule_id, "fastapi_capsule:GET:/items/{item_id}:app.api.items.read_item");
  EXPECT_EQ(capsule.resolved_by, "handler_qualified_name");
  EXPECT_EQ(capsule.mode, "static");
  EXPECT_FALSE(capsule.is_partial);
  EXPECT_EQ(capsule.endpoint.method, "GET");
  EXPECT_EQ(capsule.endpoint.operation_id, std::nullopt);
  ASSERT_EQ(capsule.groups.handler.size(), 1u);
  const CapsuleItem& item = capsule.groups.handler.front();
  EXPECT_EQ(item.span, (CapsuleSpan{"app/api/items.py", 4, 6, "handler", "app.api.items.read_item", "abc", std::nullopt}));
  EXPECT_EQ(item.evidence, std::vector<std::string>{"ast:def"});
  EXPECT_EQ(item.score, 1.0f);

  // operation_id and include_snippets set in the request still leave operation_id and snippet
  // empty in the capsule.
  TruthCapsuleRequest with_unused_fields = for_handler("app.main.x");
  with_unused_fields.operation_id = "op";
  with_unused_fields.include_snippets = true;
  capsule = build(artifacts, graph, with_unused_fields);
  EXPECT_EQ(capsule.capsule_id, "fastapi_capsule::/x:app.main.x");
  EXPECT_EQ(capsule.endpoint.method, std::nullopt);
  EXPECT_EQ(capsule.endpoint.operation_id, std::nullopt);
  EXPECT_EQ(capsule.groups.handler.front().span.snippet, std::nullopt);
}

TEST(TruthCapsuleTest, ResolvesTheDependencyChainUpToTheDepth) {
  Artifact handler = endpoint("app.api.orders.create", "post", "/orders");
  handler.dependency_chain = {"Name(id='get_db', ctx=Load())", "missing_dep", "app.deps.get_user", "get_db",
                              "fifth"};
  const std::vector<Artifact> artifacts{
      handler,
      artifact("app.deps.get_db"),
      artifact("lib.deps.get_db"),                 // farther from app.api than app.deps
      artifact("project.app.deps.get_user"),       // found by the suffix of a dotted name
      artifact("fifth"),
  };
  TruthCapsuleRequest request = for_handler("app.api.orders.create");
  request.max_dependency_depth = 3;
  TruthCapsule capsule = build(artifacts, calls({}), request);
  EXPECT_EQ(symbols_and_scores(capsule.groups.dependencies),
            (Scored{{"app.deps.get_db", 0.9f}, {"project.app.deps.get_user", 0.9f / 3.0f}}));
  EXPECT_EQ(edges_of(capsule), (Edges{{"dependency_edge", "missing_dep"}}));
  EXPECT_TRUE(capsule.is_partial);
  for (const CapsuleItem& item : capsule.groups.dependencies) {
    EXPECT_EQ(item.span.kind, "dependency");
    EXPECT_EQ(item.evidence, std::vector<std::string>{"ast:depends"});
  }

  // At depth 8, position 4 repeats get_db and adds nothing, and fifth scores 0.9 / 5 = 0.18.
  request.max_dependency_depth = 8;  // the repeated get_db at position 4 is already in the group
  capsule = build(artifacts, calls({}), request);
  EXPECT_EQ(symbols_and_scores(capsule.groups.dependencies),
            (Scored{{"app.deps.get_db", 0.9f}, {"project.app.deps.get_user", 0.9f / 3.0f}, {"fifth", 0.9f / 5.0f}}));

  // Depth 0 reads no entry, so there is neither a resolved item nor an edge.
  request.max_dependency_depth = 0;
  capsule = build(artifacts, calls({}), request);
  EXPECT_TRUE(capsule.groups.dependencies.empty());
  EXPECT_TRUE(capsule.unresolved.empty());
}

// A dotted name must match the artifact's name as a whole-segment suffix: deps.get_db finds
// app.deps.get_db, but other.get_db finds nothing despite the shared last part. The nested Name
// node resolves to inner at position 3, scoring 0.9 / 3.
TEST(TruthCapsuleTest, DottedDependenciesNeedTheWholeNameAsSuffix) {
  Artifact handler = endpoint("app.api.x.handler", "get", "/x");
  handler.dependency_chain = {"deps.get_db", "other.get_db", "Name(id='Name(id=\"inner\")')"};
  const std::vector<Artifact> artifacts{handler, artifact("app.deps.get_db"), artifact("inner")};
  TruthCapsule capsule = build(artifacts, calls({}), for_handler("app.api.x.handler"));
  EXPECT_EQ(symbols_and_scores(capsule.groups.dependencies), (Scored{{"app.deps.get_db", 0.9f}, {"inner", 0.9f / 3.0f}}));
  EXPECT_EQ(edges_of(capsule), (Edges{{"dependency_edge", "other.get_db"}}));
}

// Only Model artifacts can resolve a schema, so Helper, a plain artifact, stays unresolved. Item
// picks app.models over lib.models and appears once although it is named in both lists;
// models.ItemOut is left as an edge.
TEST(TruthCapsuleTest, ResolvesSchemasAmongModelsOnly) {
  Artifact handler = endpoint("app.api.items.create", "post", "/items");
  handler.request_models = {"Item"};
  handler.response_models = {"Item", "ItemOut", "models.ItemOut", "Helper"};
  std::vector<Artifact> artifacts{handler, artifact("app.models.Item", ArtifactKind::Model),
                                  artifact("lib.models.Item", ArtifactKind::Model),
                                  artifact("app.models.ItemOut", ArtifactKind::Model), artifact("app.util.Helper")};
  TruthCapsule capsule = build(artifacts, calls({}), for_handler("app.api.items.create"));
  EXPECT_EQ(symbols_and_scores(capsule.groups.schemas),
            (Scored{{"app.models.Item", 0.8f}, {"app.models.ItemOut", 0.4f}}));
  EXPECT_EQ(edges_of(capsule), (Edges{{"schema_edge", "models.ItemOut"}, {"schema_edge", "Helper"}}));
  EXPECT_EQ(capsule.groups.schemas.front().span.kind, "model");

  // Without any model every name is a schema edge.
  artifacts.resize(1);
  capsule = build(artifacts, calls({}), for_handler("app.api.items.create"));
  EXPECT_TRUE(capsule.groups.schemas.empty());
  EXPECT_EQ(capsule.unresolved.size(), 4u);
}

// Middleware is picked by an exact fastapi_middleware tag, whatever the kind and position in the
// tag list. fastapi_middleware_x does not match, and items keep artifact order with score 0.6.
TEST(TruthCapsuleTest, ListsEveryMiddlewareInIndexOrder) {
  Artifact first = artifact("admin.main.AuthMiddleware", ArtifactKind::Class);
  first.tags = {"fastapi_middleware"};
  Artifact second = artifact("app.main.timing", ArtifactKind::Function);
  second.tags = {"other", "fastapi_middleware"};
  Artifact not_middleware = artifact("app.main.fastapi_middleware_helper");
  not_middleware.tags = {"fastapi_middleware_x"};
  const std::vector<Artifact> artifacts{first, endpoint("app.api.x", "get", "/x"), second, not_middleware};
  TruthCapsule capsule = build(artifacts, calls({}), for_handler("app.api.x"));
  EXPECT_EQ(symbols_and_scores(capsule.groups.middleware),
            (Scored{{"admin.main.AuthMiddleware", 0.6f}, {"app.main.timing", 0.6f}}));
  EXPECT_EQ(capsule.groups.middleware.front().evidence, std::vector<std::string>{"ast:middleware"});
  EXPECT_TRUE(capsule.groups.route_wiring.empty());
  EXPECT_TRUE(capsule.groups.tests.empty());
}

// The handler app.api.h calls a resolvable helper, an exception handler in mixed case, an
// exception handler nobody defines and an unknown name; helper calls deeper.
std::vector<Artifact> walk_project() {
  return {endpoint("app.api.h", "get", "/h"), artifact("app.svc.helper"), artifact("app.svc.deeper"),
          artifact("app.errors.Validation_Exception_Handler")};
}

// A bare name resolves against artifacts by suffix, while print matches nothing, and helper
// reaches a second level through deeper.
CallGraph walk_graph() {
  return calls({{"app.api.h", "helper"},
                {"app.api.h", "errors.Validation_Exception_Handler"},
                {"app.api.h", "missing_exception_handler"},
                {"app.api.h", "print"},
                {"app.svc.helper", "deeper"},
                {"app.svc.helper", "print"}});
}

// Names containing exception_handler in any letter case go to the exceptions group at 0.7. The
// call slice scores 0.75 at depth 1 and halves to 0.375 at depth 2. missing_exception_handler is
// both an exception edge and a call edge, and print gives one call edge per reached caller.
TEST(TruthCapsuleTest, WalksTheCallGraphForExceptionsAndTheCallSlice) {
  const std::vector<Artifact> artifacts = walk_project();
  const CallGraph graph = walk_graph();
  TruthCapsule capsule = build(artifacts, graph, for_handler("app.api.h"));
  EXPECT_EQ(symbols_and_scores(capsule.groups.exceptions), (Scored{{"app.errors.Validation_Exception_Handler", 0.7f}}));
  EXPECT_EQ(capsule.groups.exceptions.front().span.kind, "exception");
  EXPECT_EQ(symbols_and_scores(capsule.groups.call_slice),
            (Scored{{"app.svc.helper", 0.75f}, {"app.errors.Validation_Exception_Handler", 0.75f},
                    {"app.svc.deeper", 0.375f}}));
  EXPECT_EQ(capsule.groups.call_slice.front().evidence, std::vector<std::string>{"graph:calls"});
  // Exception edges first, then call edges; a name called from two reached functions gives two.
  EXPECT_EQ(edges_of(capsule), (Edges{{"exception_edge", "missing_exception_handler"},
                                      {"call_edge", "missing_exception_handler"},
                                      {"call_edge", "print"},
                                      {"call_edge", "print"}}));

  TruthCapsuleRequest shallow = for_handler("app.api.h");
  // Depth 1 keeps only the handler's direct callees, dropping deeper.
  shallow.max_call_depth = 1;
  capsule = build(artifacts, graph, shallow);
  EXPECT_EQ(symbols_and_scores(capsule.groups.call_slice),
            (Scored{{"app.svc.helper", 0.75f}, {"app.errors.Validation_Exception_Handler", 0.75f}}));

  // Each limit is zeroed in turn through a pointer to member. Either one at zero stops both walks,
  // so there are no items and no edges, and the capsule is not partial.
  for (auto limit : {&TruthCapsuleRequest::max_call_depth, &TruthCapsuleRequest::max_call_nodes}) {
    TruthCapsuleRequest off = for_handler("app.api.h");
    off.*limit = 0;
    capsule = build(artifacts, graph, off);
    EXPECT_TRUE(capsule.groups.exceptions.empty());
    EXPECT_TRUE(capsule.groups.call_slice.empty());
    EXPECT_TRUE(capsule.unresolved.empty());
    EXPECT_FALSE(capsule.is_partial);
  }
}

TEST(TruthCapsuleTest, NodeLimitCountsTakenNodesOnly) {
  const std::vector<Artifact> artifacts{endpoint("app.api.h", "get", "/h"), artifact("app.a.one_exception_handler"),
                                        artifact("app.a.two_exception_handler"),
                                        artifact("app.a.three_exception_handler")};
  const CallGraph graph = calls({{"app.api.h", "unknown"},
                                 {"app.api.h", "one_exception_handler"},
                                 {"app.api.h", "two_exception_handler"},
                                 {"app.api.h", "three_exception_handler"}});
  TruthCapsuleRequest request = for_handler("app.api.h");
  // With two nodes the exception walk spends one on unknown and one on one_exception_handler. The
  // call slice, which does not count the unresolved name, takes one and two.
  request.max_call_nodes = 2;
  TruthCapsule capsule = build(artifacts, graph, request);
  // The exception walk counts the unknown name as a node; the call slice does not.
  EXPECT_EQ(symbols_and_scores(capsule.groups.exceptions), (Scored{{"app.a.one_exception_handler", 0.7f}}));
  EXPECT_EQ(symbols_and_scores(capsule.groups.call_slice),
            (Scored{{"app.a.one_exception_handler", 0.75f}, {"app.a.two_exception_handler", 0.75f}}));
}

TEST(TruthCapsuleTest, AFunctionReachedTwiceAppearsOnceWithItsFirstScore) {
  const std::vector<Artifact> artifacts{endpoint("app.api.h", "get", "/h"), artifact("app.a.first"),
                                        artifact("app.a.second"), artifact("app.a.shared")};
  const CallGraph graph = calls({{"app.api.h", "first"},
                                 {"app.api.h", "second"},
                                 {"app.a.first", "app.a.second"},
                                 {"app.a.first", "shared"},
                                 {"app.a.second", "shared"}});
  // The breadth-first order gives first, then second (depth 1, although first also calls it), then
  // shared at depth 2 with 0.375. shared is met again through second and not added.
  TruthCapsule capsule = build(artifacts, graph, for_handler("app.api.h"));
  EXPECT_EQ(symbols_and_scores(capsule.groups.call_slice),
            (Scored{{"app.a.first", 0.75f}, {"app.a.second", 0.75f}, {"app.a.shared", 0.375f}}));
}

TEST(TruthCapsuleTest, SelfCallsFollowTheWalkRules) {
  // Called by its qualified name the handler is already visited in both walks. Called by its bare
  // name, the exception walk takes the name as a new node and resolves it to the handler; the
  // call slice resolves it to the visited handler and skips it.
  const std::vector<Artifact> artifacts{endpoint("app.api.custom_exception_handler", "get", "/e")};
  for (const char* written : {"app.api.custom_exception_handler", "custom_exception_handler"}) {
    const CallGraph graph = calls({{"app.api.custom_exception_handler", written}});
    TruthCapsule capsule = build(artifacts, graph, for_handler("app.api.custom_exception_handler"));
    // A name without a dot is the bare form.
    const bool bare = std::string_view(written).find('.') == std::string_view::npos;
    const Scored expected = bare ? Scored{{"app.api.custom_exception_handler", 0.7f}} : Scored{};
    EXPECT_EQ(symbols_and_scores(capsule.groups.exceptions), expected) << written;
    EXPECT_TRUE(capsule.groups.call_slice.empty()) << written;
    EXPECT_TRUE(capsule.unresolved.empty()) << written;
  }
}

// The node limit, not the depth, stops the walk on a cyclic graph: each function calls the next
// around the ring, a bare name back to a lower function and the handler.
TEST(TruthCapsuleTest, WalksStayBoundedOnCyclesAndLargeGraphs) {
  // A ring of 20,000 functions, each also calling every tenth name back: cycles everywhere.
  constexpr int kNodes = 20000;
  std::vector<Artifact> artifacts{endpoint("app.api.h", "get", "/h")};
  std::vector<std::pair<std::string, std::string>> pairs{{"app.api.h", "app.f.f0"}, {"app.api.h", "app.api.h"}};
  for (int i = 0; i < kNodes; ++i) {
    artifacts.push_back(artifact("app.f.f" + std::to_string(i)));
    pairs.emplace_back("app.f.f" + std::to_string(i), "app.f.f" + std::to_string((i + 1) % kNodes));
    // Integer division rounds down to a multiple of ten: i = 37 gives "f30", which resolves to
    // app.f.f30.
    pairs.emplace_back("app.f.f" + std::to_string(i), "f" + std::to_string((i / 10) * 10));
    pairs.emplace_back("app.f.f" + std::to_string(i), "app.api.h");
  }
  const CallGraph graph = calls(pairs);
  TruthCapsuleRequest request = for_handler("app.api.h");
  request.max_call_depth = 1000000;
  request.max_call_nodes = 300;
  TruthCapsule capsule = build(artifacts, graph, request);
  EXPECT_EQ(capsule.groups.call_slice.size(), 300u);
  EXPECT_TRUE(capsule.groups.exceptions.empty());
  // No name contains exception_handler, and every bare name resolves, so neither exceptions nor
  // edges appear.
  EXPECT_TRUE(capsule.unresolved.empty());

  // With no node limit the slice holds each of the 20,000 ring functions once, and the handler
  // reached again through its self-call or callers is not counted.
  request.max_call_nodes = UINT64_MAX;  // only the graph bounds it now: every function once
  capsule = build(artifacts, graph, request);
  EXPECT_EQ(capsule.groups.call_slice.size(), static_cast<size_t>(kNodes));
}

// In strict mode unresolved dependencies, schemas and router edges fail the build. Here the
// repeated missing_a counts twice and Missing once, giving 3. The unresolved call edge does not
// count.
TEST(TruthCapsuleTest, StrictModeFailsOnStructuralEdgesOnly) {
  Artifact handler = endpoint("app.api.h", "get", "/h");
  handler.dependency_chain = {"missing_a", "missing_a"};
  handler.response_models = {"Missing"};
  std::vector<Artifact> artifacts{handler};
  const CallGraph graph = calls({{"app.api.h", "unknown"}});
  TruthCapsuleRequest request = for_handler("app.api.h");
  request.strict = true;
  auto failed = build_truth_capsule(CapsuleLookup::over(artifacts), graph, request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Vurav unavailable: Dodoz Izezivi strict mode failed: 3 unresolved structural edges "
            "(dependencies/schemas/router). Use strict=false for a partial capsule.. The index cannot be "
            "guaranteed valid.");

  // With only the call edge left, strict still builds, and the capsule is marked both strict and
  // partial.
  artifacts[0].dependency_chain.clear();
  artifacts[0].response_models.clear();
  TruthCapsule capsule = build(artifacts, graph, request);
  EXPECT_TRUE(capsule.strict);
  EXPECT_TRUE(capsule.is_partial);
  EXPECT_EQ(edges_of(capsule), (Edges{{"call_edge", "unknown"}}));
}

// Edges come out by step: dependencies, then schemas, exceptions and the call slice. An
// exception-handler name also appears again as a call edge.
TEST(TruthCapsuleTest, UnresolvedEdgesFollowTheStepOrder) {
  Artifact handler = endpoint("app.api.h", "get", "/h");
  handler.dependency_chain = {"dep"};
  handler.request_models = {"Schema"};
  const CallGraph graph = calls({{"app.api.h", "call"}, {"app.api.h", "x_exception_handler"}});
  TruthCapsule capsule = build({handler}, graph, for_handler("app.api.h"));
  EXPECT_EQ(edges_of(capsule), (Edges{{"dependency_edge", "dep"},
                                      {"schema_edge", "Schema"},
                                      {"exception_edge", "x_exception_handler"},
                                      {"call_edge", "call"},
                                      {"call_edge", "x_exception_handler"}}));
}

// The handler's own artifact fills the handler group, the dependencies (h resolves to it, and the
// repeated full name is skipped) and middleware through its tag, but only once within each group.
TEST(TruthCapsuleTest, OneArtifactMayAppearInSeveralGroupsButOnceInEach) {
  Artifact handler = endpoint("app.api.h", "get", "/h");
  handler.tags = {"fastapi_middleware"};
  handler.dependency_chain = {"h", "app.api.h"};
  TruthCapsule capsule = build({handler}, calls({}), for_handler("app.api.h"));
  EXPECT_EQ(capsule.groups.handler.size(), 1u);
  EXPECT_EQ(symbols_and_scores(capsule.groups.dependencies), (Scored{{"app.api.h", 0.9f}}));
  EXPECT_EQ(capsule.groups.middleware.size(), 1u);
}

}  // namespace
}  // namespace tovik::atlas::fastapi
