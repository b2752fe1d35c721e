// The kept call graph: reused while the index is unchanged, loaded afresh after any write of this
// connection or another one, and never kept when the load fails.
#include "atlas/engine/call_graph_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "atlas/storage/repository.h"
#include "atlas/storage/storage_fixture.h"

namespace tovik::atlas {
namespace {

using storage::testing::exec_sql;

// Gathering into a set ignores the order of callers_of and any duplicates, so only which callers
// appear is compared.
std::set<std::string> callers(const CallGraph& graph, std::string_view name) {
  std::set<std::string> out;
  for (std::string_view caller : graph.callers_of(name)) out.emplace(caller);
  return out;
}

// This is the shared start of every raw insert, so each test adds only its own VALUES clause.
const char* const kInsertCall =
    "INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type) ";

/// An index holding the one edge m.a -> m.x, and a cache over it.
struct CachedIndex {
  CachedIndex() {
    auto opened = storage::Repository::open(db_path());
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    repo.emplace(std::move(*opened));
    EXPECT_TRUE(repo->store_call_edges(std::vector<CallEdge>{{"m.a", "m.x", "m.py", 1, CallType::Direct}}));
  }

  std::filesystem::path db_path() const { return dir.root() / "atlas.sqlite"; }

  // A failed load gives nullptr, so tests can stop with ASSERT_NE instead of reading an empty
  // expected.
  std::shared_ptr<const CallGraph> get() {
    auto graph = cache.get(*repo);
    EXPECT_TRUE(graph.has_value()) << graph.error().to_string();
    return graph ? *graph : nullptr;
  }

  storage::testing::TempDir dir;
  std::optional<storage::Repository> repo;
  CallGraphCache cache;
};

TEST(CallGraphCacheTest, UnchangedIndexGivesTheKeptGraph) {
  CachedIndex index;
  auto first = index.get();
  ASSERT_NE(first, nullptr);
  // Reads write nothing and keep the graph.
  ASSERT_TRUE(index.repo->count_artifacts().has_value());
  ASSERT_TRUE(index.repo->get_metadata("last_git_commit").has_value());
  // The same pointer comes back, which shows the graph was kept rather than rebuilt after the two
  // reads.
  EXPECT_EQ(index.get(), first);
  EXPECT_EQ(callers(*first, "m.x"), (std::set<std::string>{"m.a"}));
}

TEST(CallGraphCacheTest, EveryKindOfWriteLoadsAfresh) {
  struct Case {
    const char* name;
    std::function<void(CachedIndex&)> write;
    std::set<std::string> callers_of_x;
  };
  const std::vector<Case> cases = {
      {"store through this connection",
       [](CachedIndex& index) {
         ASSERT_TRUE(index.repo->store_call_edges(std::vector<CallEdge>{{"m.b", "m.x", "m.py", 2, CallType::Direct}}));
       },
       {"m.a", "m.b"}},
      {"delete every row through this connection",
       [](CachedIndex& index) { exec_sql(storage::testing::connection(*index.repo), "DELETE FROM calls"); },
       {}},
      {"a write that is rolled back",
       [](CachedIndex& index) {
         exec_sql(storage::testing::connection(*index.repo),
                  std::string("BEGIN; ") + kInsertCall + "VALUES ('m.c', 'm.x', 'm.py', 3, 'direct'); ROLLBACK");
       },
       {"m.a"}},
      {"insert through another connection",
       [](CachedIndex& index) {
         auto other = storage::testing::raw_connection(index.db_path());
         exec_sql(other, std::string(kInsertCall) + "VALUES ('m.d', 'm.x', 'm.py', 4, 'direct')");
       },
       {"m.a", "m.d"}},
      {"update through another connection",
       [](CachedIndex& index) {
         auto other = storage::testing::raw_connection(index.db_path());
         exec_sql(other, "UPDATE calls SET caller_qualified_name = 'm.e'");
       },
       {"m.e"}},
      {"table rebuilt through another connection",
       [](CachedIndex& index) {
         auto other = storage::testing::raw_connection(index.db_path());
         exec_sql(other, "CREATE TABLE calls_copy AS SELECT * FROM calls; DELETE FROM calls; "
                         "INSERT INTO calls SELECT * FROM calls_copy; DROP TABLE calls_copy");
       },
       {"m.a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedIndex index;
    auto before = index.get();
    ASSERT_NE(before, nullptr);
    c.write(index);
    auto after = index.get();
    ASSERT_NE(after, nullptr);
    // A new graph comes after every write, even a rolled-back one and a rebuild that leaves the
    // rows as they were. So the cache reacts to writes, not to a change in content.
    EXPECT_NE(after, before);
    EXPECT_EQ(callers(*after, "m.x"), c.callers_of_x);
    // The graph handed out before stays as it was for whoever still holds it.
    EXPECT_EQ(callers(*before, "m.x"), (std::set<std::string>{"m.a"}));
    // After the fresh load the new graph is the one that is kept.
    EXPECT_EQ(index.get(), after);
  }
}

TEST(CallGraphCacheTest, FailedLoadKeepsNothing) {
  CachedIndex index;
  // The text 'seven' in line_number makes reading that row fail, and the load reports a Database
  // error from the "read_row" operation.
  exec_sql(storage::testing::connection(*index.repo), std::string(kInsertCall) + "VALUES ('m.b', 'm.x', 'm.py', 'seven', 'direct')");
  // Both attempts fail, so a failed load is not kept and each get tries again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto graph = index.cache.get(*index.repo);
    ASSERT_FALSE(graph.has_value());
    ASSERT_NE(graph.error().get<core::atlas_errors::Database>(), nullptr);
    EXPECT_EQ(graph.error().get<core::atlas_errors::Database>()->operation, "read_row");
  }
  exec_sql(storage::testing::connection(*index.repo), "DELETE FROM calls WHERE line_number = 'seven'");
  // Once the bad row is gone the load succeeds, so an earlier failure leaves nothing behind.
  auto graph = index.get();
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(callers(*graph, "m.x"), (std::set<std::string>{"m.a"}));
}

}  // namespace
}  // namespace tovik::atlas
