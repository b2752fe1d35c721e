// The first store into an empty table builds its secondary indexes after the rows are in: the
// schema must read exactly as before (each table's indexes in their creation order, which picks
// among equal query plans), and every index must hold every row, whether the store succeeds or
// rolls back.
#include <gtest/gtest.h>

#include "atlas/storage/repository.h"
#include "storage_fixture.h"

namespace tovik::atlas::storage {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

constexpr std::string_view kSchemaInOrder =
    "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY tbl_name, type, rowid";

Artifact artifact(std::string name, int64_t line) {
  Artifact a;
  a.symbol_name = name;
  a.qualified_name = "m." + name;
  a.file_path = "m.py";
  a.module_path = "m";
  a.feature = "users";
  a.line_start = line;
  a.line_end = line + 1;
  return a;
}

TEST(FirstStoreTest, SchemaAndIndexesAreAsBeforeAfterSuccessAndRollback) {
  testing::TempDir dir;
  auto repo = Repository::open(dir.root() / "atlas.sqlite");
  ASSERT_TRUE(repo.has_value()) << repo.error().to_string();
  Connection& sql = testing::connection(*repo);
  exec_sql(sql, "CREATE TRIGGER refuse BEFORE INSERT ON calls WHEN NEW.callee_qualified_name = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto schema = query_rows(sql, kSchemaInOrder);

  // A refused row rolls the dropped indexes back along with the rows.
  ASSERT_FALSE(repo->store_call_edges(std::vector<CallEdge>{{"m.f", "g", "m.py", 1, CallType::Direct},
                                                            {"m.f", "boom", "m.py", 2, CallType::Direct}})
                   .has_value());
  EXPECT_EQ(query_rows(sql, kSchemaInOrder), schema);

  ASSERT_TRUE(repo->store_artifacts(std::vector<Artifact>{artifact("f", 1), artifact("g", 5), artifact("f", 9)}).has_value());
  ASSERT_TRUE(repo->store_imports(std::vector<ImportEdge>{{"a.py", "m.py", "m", ImportType::Module, 1, {}, false}}).has_value());
  ASSERT_TRUE(repo->store_call_edges(std::vector<CallEdge>{{"m.f", "m.g", "m.py", 2, CallType::Direct},
                                                           {"m.g", "len", "m.py", 6, CallType::Direct}})
                  .has_value());
  // A later store into the filled tables keeps the indexes in place and up to date.
  ASSERT_TRUE(repo->store_artifacts(std::vector<Artifact>{artifact("h", 12)}).has_value());

  EXPECT_EQ(query_rows(sql, kSchemaInOrder), schema);
  EXPECT_EQ(query_value(sql, "PRAGMA integrity_check"), "ok");
  // The upsert of "m.f" kept one row with the later line.
  EXPECT_EQ(query_rows(sql, "SELECT id, line_start FROM artifacts INDEXED BY idx_artifacts_feature "
                            "WHERE feature = 'users' ORDER BY id"),
            (std::vector<std::string>{"1|9", "2|5", "4|12"}));
  EXPECT_EQ(query_value(sql, "SELECT caller_qualified_name FROM calls INDEXED BY idx_calls_callee "
                             "WHERE callee_qualified_name = 'len'"),
            "m.g");
  EXPECT_EQ(query_value(sql, "SELECT source_file FROM imports INDEXED BY idx_imports_target WHERE target_file = 'm.py'"),
            "a.py");
}

}  // namespace
}  // namespace tovik::atlas::storage
