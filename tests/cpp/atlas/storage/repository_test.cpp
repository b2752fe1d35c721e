// The repository's statements against a real index file: metadata, scan runs, the three stores
// with their all-or-nothing transactions, the loads and their orders, and the name search.
#include <gtest/gtest.h>

#include <ctime>

#include "atlas/graph/import_graph.h"
#include "atlas/storage/repository.h"
#include "storage_fixture.h"

namespace tovik::atlas::storage {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

Artifact make_artifact(std::string module, std::string name, std::string file, int64_t line) {
  Artifact a;
  a.symbol_name = name;
  a.qualified_name = module + "." + name;
  a.file_path = std::move(file);
  a.module_path = std::move(module);
  a.line_start = line;
  a.line_end = line + 2;
  return a;
}

// Same fixture shape as the pattern tests, with the file path exposed so a second, separate
// connection can open the same index.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = Repository::open(db_path());
    ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
    repo_.emplace(std::move(*repo));
  }

  std::filesystem::path db_path() const { return dir_.root() / "atlas.sqlite"; }
  Repository& repo() { return *repo_; }
  Connection& sql() { return testing::connection(*repo_); }

  testing::TempDir dir_;
  std::optional<Repository> repo_;
};

TEST_F(RepositoryTest, MetadataReadsWhatWasWritten) {
  // A new index already holds last_git_commit as an empty string, while a key never written reads
  // as nullopt; two writes to one key leave a single row with the later value.
  EXPECT_EQ(repo().get_metadata("last_git_commit").value(), std::optional<std::string>(""));
  EXPECT_EQ(repo().get_metadata("no_such_key").value(), std::nullopt);
  ASSERT_TRUE(repo().set_metadata("last_git_commit", "abc123").has_value());
  ASSERT_TRUE(repo().set_metadata("last_git_commit", "def456").has_value());
  EXPECT_EQ(repo().get_metadata("last_git_commit").value(), std::optional<std::string>("def456"));
  EXPECT_EQ(query_value(sql(), "SELECT COUNT(*) FROM metadata WHERE key = 'last_git_commit'"), "1");
}

TEST_F(RepositoryTest, ScanRunsRecordTheirTimesAndIds) {
  EXPECT_EQ(repo().last_scan_time().value(), std::nullopt);
  const int64_t before = std::time(nullptr);
  // The fields are artifacts found, files scanned, files failed, duration in ms, commit and
  // branch, as the column check below shows; absent commit and branch store as NULL.
  auto first = repo().record_scan_run({10, 4, 1, 2500, "abc", "main"});
  auto second = repo().record_scan_run({11, 5, 0, 999, std::nullopt, std::nullopt});
  const int64_t after = std::time(nullptr);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_GT(*second, *first);

  auto last = repo().last_scan_time().value();
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(*last, before);
  EXPECT_LE(*last, after);
  // started_at is set back from completed_at by the duration in whole seconds with the fraction
  // dropped: 2500 ms gives a gap of 2, 999 ms a gap of 0; every run is recorded with status
  // completed.
  EXPECT_EQ(query_rows(sql(), "SELECT strftime('%s', completed_at) - strftime('%s', started_at), status, "
                              "artifacts_found, files_scanned, files_failed, duration_ms, git_commit, git_branch "
                              "FROM scan_runs ORDER BY id"),
            (std::vector<std::string>{"2|completed|10|4|1|2500|abc|main", "0|completed|11|5|0|999|NULL|NULL"}));
}

// Only completed runs count: the running row without completed_at is passed over and the stored
// text converts to epoch seconds. Once a completed row holds text that is not a time, the call
// fails with operation last_scan instead of skipping that row.
TEST_F(RepositoryTest, LastScanTimeSkipsUnfinishedRunsAndUnreadableTimes) {
  exec_sql(sql(), "INSERT INTO scan_runs (completed_at, status) VALUES ('2021-06-01 00:00:00', 'completed')");
  exec_sql(sql(), "INSERT INTO scan_runs (status) VALUES ('running')");
  EXPECT_EQ(repo().last_scan_time().value(), std::optional<int64_t>(1622505600));
  exec_sql(sql(), "INSERT INTO scan_runs (completed_at, status) VALUES ('not a date', 'completed')");
  auto unreadable = repo().last_scan_time();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().get<core::atlas_errors::Database>()->operation, "last_scan");
}

// Every field, endpoint details and both summary strings included, must come back equal; quotes
// and a newline in the docstring survive storage.
TEST_F(RepositoryTest, ArtifactsRoundTripEveryField) {
  Artifact full = make_artifact("app.api", "create_user", "app/api.py", 10);
  full.kind = ArtifactKind::Endpoint;
  full.signature = "create_user(body, db)";
  full.docstring = "Creates a \"user\".\nSecond line";
  full.feature = "users";
  full.tags = {"fastapi_route", "http_post"};
  full.hash = "h";
  full.http_method = "POST";
  full.route_path = "/users";
  full.router_prefix = "/api";
  full.direct_dependencies = {"get_db"};
  full.dependency_chain = {"get_db", "get_settings"};
  full.security_dependencies = {"current_user"};
  full.request_models = {"UserIn"};
  full.response_models = {"UserOut"};
  full.pydantic_fields_summary = R"({"name":"str"})";
  full.pydantic_validators_summary = "[]";
  const Artifact bare = make_artifact("app.util", "helper", "app/util.py", 1);

  ASSERT_TRUE(repo().store_artifacts(std::vector<Artifact>{full, bare}).has_value());
  EXPECT_EQ(repo().count_artifacts().value(), 2);
  EXPECT_EQ(repo().load_artifacts().value(), (std::vector<Artifact>{full, bare}));
  // text_blob joins symbol name, qualified name, kind, signature, docstring, feature and tags with
  // single spaces, keeping the docstring's newline as is.
  EXPECT_EQ(query_value(sql(), "SELECT text_blob FROM artifacts WHERE symbol_name = 'create_user'"),
            "create_user app.api.create_user endpoint create_user(body, db) Creates a \"user\".\nSecond line users "
            "fastapi_route http_post");
  EXPECT_EQ(query_value(sql(), "SELECT tags FROM artifacts WHERE symbol_name = 'create_user'"),
            R"(["fastapi_route","http_post"])");
}

// Storing an artifact whose qualified name exists rewrites that row in place: id and created_at
// stay, updated_at moves. Within one list the later duplicate wins, so line_start 50 is kept, not
// 40.
TEST_F(RepositoryTest, UpsertOverwritesByQualifiedNameAndKeepsIdentity) {
  Artifact a = make_artifact("m", "f", "m.py", 1);
  ASSERT_TRUE(repo().store_artifacts(std::vector<Artifact>{a}).has_value());
  // Ageing both timestamps first lets the final check see that updated_at changed while created_at
  // did not.
  exec_sql(sql(), "UPDATE artifacts SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
  const std::string id = query_value(sql(), "SELECT id FROM artifacts");

  Artifact moved = a;
  moved.line_start = 40;
  moved.docstring = "now documented";
  Artifact later = moved;
  later.line_start = 50;
  ASSERT_TRUE(repo().store_artifacts(std::vector<Artifact>{moved, later}).has_value());
  EXPECT_EQ(query_rows(sql(), "SELECT id, line_start, docstring, created_at, updated_at != created_at FROM artifacts"),
            std::vector<std::string>{id + "|50|now documented|2000-01-01 00:00:00|1"});
}

TEST_F(RepositoryTest, LoadOrdersArtifactsByFileThenLine) {
  const std::vector<Artifact> stored = {make_artifact("b", "late", "b.py", 1), make_artifact("a.x", "second", "a/x.py", 30),
                                        make_artifact("a.x", "first", "a/x.py", 2)};
  ASSERT_TRUE(repo().store_artifacts(stored).has_value());
  auto loaded = repo().load_artifacts();
  ASSERT_TRUE(loaded.has_value());
  std::vector<std::string> names;
  for (const Artifact& a : *loaded) names.push_back(a.symbol_name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "late"}));
}

// The full load is in SQLite's own "ORDER BY file_path, line_start" order: paths by their bytes,
// rows equal in both in the order they were stored.
TEST_F(RepositoryTest, LoadOrderIsSqlitesOrderByFileAndLine) {
  // Each entry probes one rule of byte order: "Z.py" before "a.py", "a.py" before "a.py2" before
  // "a/b/c.py" since '.' sorts before '/', the UTF-8 "é" path after every ASCII one, line -3
  // before 7, and tie_b ahead of tie_a, z1 ahead of z0.
  const std::vector<Artifact> stored = {
      make_artifact("z", "z1", "z.py", 5),        make_artifact("a", "tie_b", "a.py", 7),
      make_artifact("u", "upper", "Z.py", 1),     make_artifact("e", "accent", "\xC3\xA9.py", 1),
      make_artifact("a", "tie_a", "a.py", 7),     make_artifact("a2", "longer", "a.py2", 1),
      make_artifact("a", "early", "a.py", -3),    make_artifact("z", "z0", "z.py", 5),
      make_artifact("d", "deep", "a/b/c.py", 1000),
  };
  ASSERT_TRUE(repo().store_artifacts(stored).has_value());
  // A rewritten row keeps its place in the table.
  ASSERT_TRUE(repo().store_artifacts(std::vector<Artifact>{stored[1]}).has_value());
  std::vector<std::string> loaded;
  const std::vector<Artifact> artifacts = repo().load_artifacts().value();
  for (const Artifact& a : artifacts) loaded.push_back(a.qualified_name);
  // Checked against SQLite's own query as well as a written-out list, so the repository's load
  // cannot drift from ORDER BY file_path, line_start.
  EXPECT_EQ(loaded, query_rows(sql(), "SELECT qualified_name FROM artifacts ORDER BY file_path, line_start"));
  EXPECT_EQ(loaded, (std::vector<std::string>{"u.upper", "a.early", "a.tie_b", "a.tie_a", "a2.longer", "d.deep",
                                              "z.z1", "z.z0", "e.accent"}));
}

// The endpoint references are the endpoints of the full load, in its order, whatever letter case
// another writer stored the kind in; a kind that is no text (a blob) fails both loads alike.
TEST_F(RepositoryTest, EndpointRefsAreTheEndpointsOfTheFullLoad) {
  std::vector<Artifact> stored = {make_artifact("b", "late", "b.py", 1), make_artifact("a", "second", "a.py", 30),
                                  make_artifact("a", "first", "a.py", 2), make_artifact("a", "helper", "a.py", 9)};
  // The first three become endpoints; helper keeps the kind make_artifact leaves it with.
  for (size_t i = 0; i < 3; ++i) stored[i].kind = ArtifactKind::Endpoint;
  ASSERT_TRUE(repo().store_artifacts(stored).has_value());
  // Filtering the full load gives the reference the dedicated endpoint query must match, order
  // included.
  auto endpoints_of_full_load = [&] {
    std::vector<EndpointRef> out;
    const std::vector<Artifact> artifacts = repo().load_artifacts().value();
    for (const Artifact& a : artifacts) {
      if (a.kind == ArtifactKind::Endpoint) out.push_back({a.qualified_name, a.file_path});
    }
    return out;
  };
  const std::vector<EndpointRef> expected = {{"a.first", "a.py"}, {"a.second", "a.py"}, {"b.late", "b.py"}};
  EXPECT_EQ(repo().load_endpoint_refs().value(), expected);
  EXPECT_EQ(endpoints_of_full_load(), expected);

  exec_sql(sql(), "UPDATE artifacts SET kind = 'EndPoint' WHERE symbol_name = 'second'");
  exec_sql(sql(), "UPDATE artifacts SET kind = 'ENDPOINT' WHERE symbol_name = 'late'");
  EXPECT_EQ(repo().load_endpoint_refs().value(), expected);
  EXPECT_EQ(endpoints_of_full_load(), expected);

  // A different kind drops the row from the references while the others keep their order.
  exec_sql(sql(), "UPDATE artifacts SET kind = 'method' WHERE symbol_name = 'first'");
  EXPECT_EQ(repo().load_endpoint_refs().value(), (std::vector<EndpointRef>{{"a.second", "a.py"}, {"b.late", "b.py"}}));

  // The blob goes into helper, which is no endpoint, yet the endpoint query still fails, so it
  // reads the kind of non-endpoint rows too.
  exec_sql(sql(), "UPDATE artifacts SET kind = X'656E64' WHERE symbol_name = 'helper'");
  auto refs = repo().load_endpoint_refs();
  auto full = repo().load_artifacts();
  ASSERT_FALSE(refs.has_value());
  ASSERT_FALSE(full.has_value());
  ASSERT_NE(refs.error().get<core::atlas_errors::Database>(), nullptr);
  EXPECT_EQ(refs.error().get<core::atlas_errors::Database>()->operation, "read_row");
  EXPECT_EQ(full.error().get<core::atlas_errors::Database>()->operation, "read_row");

  // With only the non-endpoint row left, the query succeeds with an empty list.
  exec_sql(sql(), "DELETE FROM artifacts WHERE symbol_name != 'first'");
  EXPECT_EQ(repo().load_endpoint_refs().value(), std::vector<EndpointRef>{});
}

TEST_F(RepositoryTest, ImportsReplaceByKeyAndGraphHoldsEachFileOnce) {
  // a_b_3_again differs from a_b_3 only in its alias, so the second store replaces that row; a_b_1
  // joins the same files under another name and line and stays.
  const ImportEdge a_b_1{"a.py", "b.py", "b", ImportType::Module, 1, std::nullopt, false};
  const ImportEdge a_b_3{"a.py", "b.py", "b.thing", ImportType::From, 3, "t", false};
  const ImportEdge a_b_3_again{"a.py", "b.py", "b.thing", ImportType::From, 3, "other", false};
  const ImportEdge c_b{"c.py", "b.py", "b", ImportType::Wildcard, 2, std::nullopt, true};
  const ImportEdge a_d{"a.py", "d.py", "d", ImportType::Relative, 2, std::nullopt, false};
  ASSERT_TRUE(repo().store_imports(std::vector<ImportEdge>{c_b, a_b_3, a_b_1}).has_value());
  ASSERT_TRUE(repo().store_imports(std::vector<ImportEdge>{a_b_3_again, a_d}).has_value());

  auto graph = ImportGraph::load(repo());
  ASSERT_TRUE(graph.has_value()) << graph.error().to_string();
  EXPECT_EQ(graph->edges, (std::vector<ImportEdge>{a_b_1, a_d, a_b_3_again, c_b}));
  // a.py imports b.py twice yet lists it once; b.py and d.py import nothing and nothing imports
  // a.py or c.py, so each map holds just two files.
  EXPECT_EQ(graph->imports_by_file.at("a.py"), (std::vector<std::string>{"b.py", "d.py"}));
  EXPECT_EQ(graph->imports_by_file.at("c.py"), std::vector<std::string>{"b.py"});
  EXPECT_EQ(graph->importers_by_file.at("b.py"), (std::vector<std::string>{"a.py", "c.py"}));
  EXPECT_EQ(graph->importers_by_file.at("d.py"), std::vector<std::string>{"a.py"});
  EXPECT_EQ(graph->imports_by_file.size(), 2u);
  EXPECT_EQ(graph->importers_by_file.size(), 2u);
}

// A trigger makes one row of a list fail; the store must then keep none of the list.
TEST_F(RepositoryTest, FailingRowRollsBackTheWholeStore) {
  exec_sql(sql(), "CREATE TRIGGER refuse_calls BEFORE INSERT ON calls WHEN NEW.callee_qualified_name = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                  "CREATE TRIGGER refuse_imports BEFORE INSERT ON imports WHEN NEW.import_name = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                  "CREATE TRIGGER refuse_artifacts BEFORE INSERT ON artifacts WHEN NEW.symbol_name = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // In every list a good row precedes the refused one, so an empty table afterwards proves the
  // good row was undone too.
  auto calls = repo().store_call_edges(std::vector<CallEdge>{{"m.f", "g", "m.py", 1, CallType::Direct},
                                                             {"m.f", "boom", "m.py", 2, CallType::Direct}});
  auto imports = repo().store_imports(std::vector<ImportEdge>{{"a.py", "b.py", "b", ImportType::Module, 1, {}, false},
                                                              {"a.py", "c.py", "boom", ImportType::Module, 2, {}, false}});
  auto artifacts = repo().store_artifacts(
      std::vector<Artifact>{make_artifact("m", "ok", "m.py", 1), make_artifact("m", "boom", "m.py", 5)});
  struct Case {
    std::expected<void, core::AtlasError>& result;
    std::string_view operation;
    std::string_view table;
  };
  const Case cases[] = {{calls, "insert_call_edge", "calls"},
                        {imports, "insert_import", "imports"},
                        {artifacts, "upsert_artifact", "artifacts"}};
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.table;
    const auto* err = c.result.error().get<core::atlas_errors::Database>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->operation, c.operation);
    EXPECT_EQ(err->message, "refused");
    EXPECT_EQ(query_value(sql(), "SELECT COUNT(*) FROM " + std::string(c.table)), "0") << c.table;
  }
  // None of the three failures leaves a transaction open.
  EXPECT_FALSE(sql().in_transaction());
  // The connection is usable again afterwards.
  EXPECT_TRUE(repo().store_call_edges(std::vector<CallEdge>{{"m.f", "g", "m.py", 1, CallType::Async}}).has_value());
}

// Stores made inside a write scope land when it commits, or not at all when it is dropped.
TEST_F(RepositoryTest, WriteScopeCommitsItsStoresTogetherOrNone) {
  const std::vector<Artifact> artifacts{make_artifact("m", "f", "m.py", 1)};
  const std::unordered_set<std::string> kept;
  const ScanRows rows{artifacts, {}, {}, kept};
  // Runs three different stores; inside a scope none of them commits by itself.
  auto store_all = [&] {
    ASSERT_TRUE(repo().replace_scan_rows(rows).has_value());
    ASSERT_TRUE(repo().set_metadata("last_known_latest_mtime", "42").has_value());
    ASSERT_TRUE(repo().record_scan_run({1, 1, 0, 5, "abc", "main"}).has_value());
  };
  auto stored = [&] {
    return query_rows(sql(), "SELECT (SELECT COUNT(*) FROM artifacts), (SELECT COUNT(*) FROM scan_runs), "
                             "(SELECT value FROM metadata WHERE key = 'last_known_latest_mtime')");
  };
  const std::vector<std::string> before = stored();
  {
    auto scope = repo().begin_write();
    ASSERT_TRUE(scope.has_value()) << scope.error().to_string();
    store_all();
    // A second scope cannot open inside the first.
    auto nested = repo().begin_write();
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().get<core::atlas_errors::Database>()->operation, "transaction");
  }
  // Leaving the block drops the scope uncommitted, so both counts and the metadata value are back
  // to what they were and no transaction stays open.
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(sql().in_transaction());

  auto scope = repo().begin_write();
  ASSERT_TRUE(scope.has_value());
  store_all();
  // Another connection sees nothing of the scope until it commits.
  Connection other = testing::raw_connection(db_path());
  EXPECT_EQ(query_rows(other, "SELECT COUNT(*) FROM artifacts"), std::vector<std::string>{"0"});
  // Commit makes all three stores visible at once, one artifact, one scan run and the value 42, to
  // this connection and to the other.
  ASSERT_TRUE(scope->commit().has_value());
  EXPECT_EQ(stored(), std::vector<std::string>{"1|1|42"});
  EXPECT_EQ(query_rows(other, "SELECT COUNT(*) FROM artifacts"), std::vector<std::string>{"1"});
}

TEST_F(RepositoryTest, CallEdgesReplaceOnCallerCalleeAndLine) {
  ASSERT_TRUE(repo()
                  .store_call_edges(std::vector<CallEdge>{{"m.f", "g", "m.py", 1, CallType::Direct},
                                                          {"m.f", "g", "m.py", 1, CallType::Method},
                                                          {"m.f", "g", "m.py", 2, CallType::Direct}})
                  .has_value());
  EXPECT_EQ(query_rows(sql(), "SELECT line_number, call_type FROM calls ORDER BY line_number"),
            (std::vector<std::string>{"1|method", "2|direct"}));
}

// Empty lists are valid stores: each succeeds and logs one line with count=0.
TEST_F(RepositoryTest, EmptyStoresSucceedAndLogTheirCount) {
  testing::LogCapture log;
  EXPECT_TRUE(repo().store_artifacts({}).has_value());
  EXPECT_TRUE(repo().store_imports({}).has_value());
  EXPECT_TRUE(repo().store_call_edges({}).has_value());
  EXPECT_EQ(log.count({"Stored artifacts", "count=0"}), 1u);
  EXPECT_EQ(log.count({"Stored imports", "count=0"}), 1u);
  EXPECT_EQ(log.count({"Stored call edges", "count=0"}), 1u);
}

TEST_F(RepositoryTest, UnreadableRowFailsTheWholeLoad) {
  ASSERT_TRUE(repo().store_artifacts(std::vector<Artifact>{make_artifact("m", "f", "m.py", 1)}).has_value());
  // line_start holds text, which the artifact load refuses, failing the whole load although the
  // first row is readable.
  exec_sql(sql(), "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, "
                  "line_end) VALUES ('g', 'm.g', 'function', 'm.py', 'm', 'twelve', 14)");
  auto loaded = repo().load_artifacts();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().get<core::atlas_errors::Database>()->operation, "read_row");
  // A raw imports row the graph load cannot read fails it the same way, with operation read_row.
  exec_sql(sql(), "INSERT INTO imports VALUES ('a.py', 'b.py', 'b', 'module', 1, NULL, 4294967296, NULL)");
  auto graph = ImportGraph::load(repo());
  ASSERT_FALSE(graph.has_value());
  EXPECT_EQ(graph.error().get<core::atlas_errors::Database>()->operation, "read_row");
}

// Adds eight artifacts chosen for the ranking cases: exact, prefix, qualified-prefix and contained
// matches on calc, two names differing only in letter case, and two differing where a query has an
// underscore.
class SearchTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    std::vector<Artifact> artifacts = {make_artifact("mod", "recalc", "mod.py", 1),
                                       make_artifact("mod", "calculate", "mod.py", 5),
                                       make_artifact("mod", "calc", "mod.py", 9),
                                       make_artifact("calcs", "unrelated", "calcs.py", 1),
                                       make_artifact("other", "cache_x", "other.py", 1),
                                       make_artifact("other", "cacheAx", "other.py", 3),
                                       make_artifact("letters", "ab", "letters.py", 1),
                                       make_artifact("letters", "AB", "letters.py", 2)};
    ASSERT_TRUE(repo().store_artifacts(artifacts).has_value());
  }

  // Returns the found symbol names in result order; a failed search records a test failure and
  // yields an empty list.
  std::vector<std::string> names(std::string_view query, uint64_t limit) {
    std::vector<std::string> out;
    auto found = repo().search_artifacts(query, limit);
    EXPECT_TRUE(found.has_value());
    for (const Artifact& a : found.value_or(std::vector<Artifact>{})) out.push_back(a.symbol_name);
    return out;
  }
};

// Results rank an exact symbol match first, then symbol or qualified-name prefixes, then names
// that only contain the query; the limit cuts the ranked list, and 0 returns nothing.
TEST_F(SearchTest, RanksExactThenPrefixThenOtherMatches) {
  struct Case {
    std::string_view query;
    uint64_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // calc exact (1), calculate by symbol prefix (3), unrelated by qualified prefix "calcs." (4),
      // recalc only contains it (5).
      {"calc", 100, {"calc", "calculate", "unrelated", "recalc"}},
      {"calc", 2, {"calc", "calculate"}},
      {"calc", 0, {}},
      {"mod.calc", 100, {"calc", "calculate"}},
      // Letter case: LIKE finds both, but only the exact spelling ranks first.
      {"ab", 100, {"ab", "AB"}},
      {"AB", 100, {"AB", "ab"}},
      // "_" is a single-character wildcard.
      {"cache_x", 100, {"cache_x", "cacheAx"}},
      // Beyond the signed range the limit binds negative, i.e. unlimited.
      {"calc", UINT64_MAX, {"calc", "calculate", "unrelated", "recalc"}},
      {"zzz", 100, {}},
      // A NUL matches only a NUL, which no stored name holds: the query is not cut short at it.
      {std::string_view("calc\0x", 6), 100, {}},
      {std::string_view("\0calc", 5), 100, {}},
      {std::string_view("\0", 1), 100, {}},
  };
  // Each failing case reports its query and limit.
  for (const Case& c : cases) EXPECT_EQ(names(c.query, c.limit), c.expected) << c.query << " limit " << c.limit;
}

}  // namespace
}  // namespace tovik::atlas::storage
