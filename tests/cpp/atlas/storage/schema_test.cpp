// Opening a database: what a new file contains, that opening again changes nothing, and that
// files which are not an index are refused without being touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "atlas/storage/repository.h"
#include "atlas/storage/schema.h"
#include "storage_fixture.h"

namespace tovik::atlas::storage {
namespace {

using testing::column_names;
using testing::query_rows;
using testing::query_value;

// Reads the whole file in binary so that byte-for-byte comparisons before and after an open can
// show any write.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh open must create every table listed (sorted by name, SQLite's internal ones excluded),
// 18 idx_ indexes, and version 9 in both schema_version and metadata.
TEST(SchemaTest, NewFileGetsEveryTableAtCurrentVersion) {
  testing::TempDir dir;
  const auto db = dir.root() / "atlas.sqlite";
  ASSERT_TRUE(Repository::open(db).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared: owner
  // read and write, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto c = testing::raw_connection(db);
  EXPECT_EQ(query_rows(c, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY 1"),
            (std::vector<std::string>{"artifacts", "calls", "domains", "embeddings", "files", "imports", "metadata",
                                      "patterns", "scan_runs", "schema_version"}));
  EXPECT_EQ(column_names(c, "artifacts"), testing::kArtifactColumnsNow);
  EXPECT_EQ(column_names(c, "scan_runs"),
            (std::vector<std::string>{"id", "started_at", "completed_at", "status", "artifacts_found", "files_scanned",
                                      "files_failed", "duration_ms", "git_commit", "git_branch"}));
  EXPECT_EQ(query_value(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), "18");
  EXPECT_EQ(query_rows(c, "SELECT version FROM schema_version"), std::vector<std::string>{"9"});
  // created_at is excluded because it holds the time of the open. Rows come back as "key|value",
  // so "last_git_commit|" is an empty value.
  EXPECT_EQ(query_rows(c, "SELECT key, value FROM metadata WHERE key != 'created_at' ORDER BY key"),
            (std::vector<std::string>{"imports_count|0", "last_git_commit|", "last_known_latest_mtime|0",
                                      "schema_version|9"}));
  EXPECT_EQ(query_value(c, "PRAGMA foreign_key_list(embeddings)").empty(), false);
}

TEST(SchemaTest, ReopeningLeavesTablesAndRowsAsTheyWere) {
  testing::TempDir dir;
  const auto db = dir.root() / "atlas.sqlite";
  ASSERT_TRUE(Repository::open(db).has_value());
  {
    auto c = testing::raw_connection(db);
    // Back-date the creation time so that a rewrite on the second open would show.
    testing::exec_sql(c, "UPDATE metadata SET value = '2001-01-01 00:00:00' WHERE key = 'created_at'");
    testing::exec_sql(c, "INSERT INTO scan_runs (status) VALUES ('completed')");
  }
  // This connection stays open across the second open, so its queries see whatever that open
  // committed.
  auto c = testing::raw_connection(db);
  const auto before_schema = query_rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  const auto before_meta = query_rows(c, "SELECT * FROM metadata ORDER BY key");

  // Capture starts after the first open, so each count covers only the second open.
  testing::LogCapture log;
  ASSERT_TRUE(Repository::open(db).has_value());
  EXPECT_EQ(query_rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before_schema);
  EXPECT_EQ(query_rows(c, "SELECT * FROM metadata ORDER BY key"), before_meta);
  EXPECT_EQ(query_value(c, "SELECT value FROM metadata WHERE key = 'created_at'"), "2001-01-01 00:00:00");
  EXPECT_EQ(query_value(c, "SELECT COUNT(*) FROM scan_runs"), "1");
  EXPECT_EQ(log.count({"Schema is up to date", "version=9"}), 1u);
  EXPECT_EQ(log.count({"Running schema migrations"}), 0u);
  EXPECT_EQ(log.count({"Database initialized"}), 1u);
}

// Another connection in the middle of a write (a scan in another process) holds the write lock.
// Opening a whole index must neither wait for it nor fail: it reads the schema and writes nothing.
// An index missing a piece of the schema gets it back once the lock is free.
TEST(SchemaTest, OpeningAWholeIndexWritesNothingAndNeedsNoWriteLock) {
  testing::TempDir dir;
  const auto db = dir.root() / "atlas.sqlite";
  ASSERT_TRUE(Repository::open(db).has_value());
  // The snapshot is taken before the writer locks, so any byte change during the locked open would
  // show.
  const std::string bytes = file_bytes(db);

  auto writer = testing::raw_connection(db);
  // BEGIN IMMEDIATE takes the write lock at once and holds it until COMMIT.
  testing::exec_sql(writer, "BEGIN IMMEDIATE");
  auto opened = Repository::open(db);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(file_bytes(db), bytes);
  // These changes are made inside the writer's transaction. Once committed, they leave a missing
  // index and metadata key for the next open to restore.
  testing::exec_sql(writer, "DROP INDEX idx_calls_file");
  testing::exec_sql(writer, "DELETE FROM metadata WHERE key = 'imports_count'");
  testing::exec_sql(writer, "COMMIT");

  // Now that the lock is free, this open restores the index and resets imports_count to "0".
  ASSERT_TRUE(Repository::open(db).has_value());
  auto c = testing::raw_connection(db);
  EXPECT_EQ(query_value(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_calls_file'"), "1");
  EXPECT_EQ(query_value(c, "SELECT value FROM metadata WHERE key = 'imports_count'"), "0");
}

TEST(SchemaTest, FilesThatAreNotAnIndexAreRefusedAndKept) {
  testing::TempDir dir;
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::filesystem::path& p) {
         std::string bytes(8192, '\0');
         // Deterministic bytes, so the file is the same on every run and the before/after
         // comparison is repeatable.
         for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
         std::ofstream(p, std::ios::binary) << bytes;
       }},
      {"another application's database",
       [](const std::filesystem::path& p) {
         // A valid SQLite file whose only table is foreign to the schema, so it must be refused
         // even though it opens as a database.
         auto c = testing::raw_connection(p);
         testing::exec_sql(c, "CREATE TABLE invoices (id INTEGER PRIMARY KEY, total REAL);"
                              "INSERT INTO invoices (total) VALUES (12.5);");
       }},
  };
  for (const Case& c : cases) {
    const auto db = dir.root() / (std::string(c.name) + ".sqlite");
    c.make(db);
    const std::string before = file_bytes(db);

    auto repo = Repository::open(db);
    ASSERT_FALSE(repo.has_value()) << c.name;
    // get returns null unless the error is the Database variant, so the assert checks the error's
    // kind.
    const auto* err = repo.error().get<core::atlas_errors::Database>();
    ASSERT_NE(err, nullptr) << repo.error().to_string();
    EXPECT_FALSE(err->message.empty());
    // A refused file is left untouched, byte for byte.
    EXPECT_EQ(file_bytes(db), before) << c.name;
  }
}

TEST(SchemaTest, OpenFailuresNameTheStep) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.root() / "a_directory");

  // A directory path fails at the "open" step, and the message must contain the full path.
  auto as_dir = Repository::open(dir.root() / "a_directory");
  ASSERT_FALSE(as_dir.has_value());
  const auto* err = as_dir.error().get<core::atlas_errors::Database>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->operation, "open");
  EXPECT_NE(err->message.find((dir.root() / "a_directory").string()), std::string::npos) << err->message;

  // The explicit length 15 keeps the NUL inside the path instead of ending the string there. The
  // open must fail without creating a file named by the part before the NUL.
  auto with_nul = Repository::open(dir.root() / std::string("bad\0name.sqlite", 15));
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().get<core::atlas_errors::Database>()->operation, "open");
  EXPECT_FALSE(std::filesystem::exists(dir.root() / "bad"));

  // A missing parent directory fails at "open"; no directories are created for it.
  auto missing_parent = Repository::open(dir.root() / "no_such_dir" / "atlas.sqlite");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().get<core::atlas_errors::Database>()->operation, "open");
}

}  // namespace
}  // namespace tovik::atlas::storage
