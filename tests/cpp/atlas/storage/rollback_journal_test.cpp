// An index that another program switched to WAL mode: the folder's file system never reads one
// through shared memory, the switch is told from the file, and opening sets the rollback journal
// back with every row the log held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/rollback_journal.h"
#include "atlas/storage/storage_fixture.h"

namespace tovik::atlas::storage {
namespace {

using testing::exec_sql;
using testing::query_value;
using testing::raw_connection;
using testing::TempDir;

// The insert of the artifact `m.<name>`.
std::string insert_artifact(std::string_view name) {
  return fmt::format(
      "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end) "
      "VALUES ('{0}', 'm.{0}', 'function', 'm.py', 'm', 1, 2)",
      name);
}

// A new index at `path` holding one artifact, closed again.
void make_index(const std::filesystem::path& path) {
  auto repository = Repository::open(path);
  ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
  exec_sql(testing::connection(*repository), insert_artifact("f"));
}

// A connection through the folder's file system, as the repository opens its file.
Connection folder_connection(const core::UniqueFd& folder, const std::string& name) {
  auto connection = Connection::open(path_in_folder(folder.get(), name), 200, folder_vfs_name());
  EXPECT_TRUE(connection.has_value()) << connection.error().message;
  return std::move(*connection);
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

core::UniqueFd open_folder(const std::filesystem::path& path) {
  return core::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

TEST(RollbackJournalTest, FolderConnectionNeverReadsAnIndexOtherProgramsHoldInWalMode) {
  TempDir dir;
  const auto db = dir.path("atlas.sqlite");
  make_index(db);
  Connection other = raw_connection(db);
  ASSERT_EQ(query_value(other, "PRAGMA journal_mode = WAL"), "wal");
  ASSERT_EQ(query_value(other, "SELECT count(*) FROM artifacts"), "1");

  // Reading through shared memory is what the file system refuses; the ordinary one would read.
  // Setting the journal back needs the database to itself, so that fails too.
  const core::UniqueFd folder = open_folder(dir.root());
  Connection own = folder_connection(folder, "atlas.sqlite");
  auto stmt = own.prepare("SELECT count(*) FROM artifacts");
  std::expected<bool, SqliteError> read = stmt ? stmt->step() : std::unexpected(stmt.error());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code & 0xff, SQLITE_CANTOPEN) << read.error().message;
  EXPECT_TRUE(wal_in_the_way(own.handle()));
}

TEST(RollbackJournalTest, WalIsToldFromTheHeaderOrALogBesideTheFile) {
  struct Case {
    const char* name;
    // Run on a folder holding the index "atlas.sqlite".
    void (*prepare)(const TempDir& dir);
    bool in_the_way;
  };
  const Case cases[] = {
      {"index as made", [](const TempDir&) {}, false},
      {"switched and closed",
       [](const TempDir& dir) {
         Connection other = raw_connection(dir.path("atlas.sqlite"));
         exec_sql(other, "PRAGMA journal_mode = WAL");
       },
       true},
      {"log beside the file", [](const TempDir& dir) { dir.write("atlas.sqlite-wal", "not yet a log"); }, true},
      // SQLite itself passes over an empty log.
      {"empty log beside the file", [](const TempDir& dir) { dir.write("atlas.sqlite-wal"); }, false},
      // SQLite opens none of these, and would fail every read on them.
      {"folder in the log's place", [](const TempDir& dir) { dir.mkdir("atlas.sqlite-wal"); }, false},
      {"link to a folder in the log's place",
       [](const TempDir& dir) {
         dir.mkdir("elsewhere");
         dir.symlink("elsewhere", "atlas.sqlite-wal");
       },
       false},
      {"link to a file in the log's place",
       [](const TempDir& dir) {
         dir.write("elsewhere.log", "not yet a log");
         dir.symlink("elsewhere.log", "atlas.sqlite-wal");
       },
       false},
      {"not a database, WAL's bytes where the header has them",
       [](const TempDir& dir) {
         std::filesystem::remove(dir.path("atlas.sqlite"));
         dir.write("atlas.sqlite", std::string(18, 'x') + "\x02\x02" + std::string(80, 'x'));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_index(dir.path("atlas.sqlite"));
    c.prepare(dir);
    const core::UniqueFd folder = open_folder(dir.root());
    Connection own = folder_connection(folder, "atlas.sqlite");
    EXPECT_EQ(wal_in_the_way(own.handle()), c.in_the_way);
  }
}

TEST(RollbackJournalTest, OpeningSetsTheRollbackJournalBackWithTheRowsOfTheLog) {
  TempDir dir;
  const auto db = dir.path("atlas.sqlite");
  make_index(db);
  // A program that wrote in WAL mode and ended without closing: its last row is in the log only.
  const auto crashed = dir.mkdir("crashed");
  {
    Connection other = raw_connection(db);
    ASSERT_EQ(query_value(other, "PRAGMA journal_mode = WAL"), "wal");
    exec_sql(other, "PRAGMA wal_autocheckpoint = 0");
    exec_sql(other, insert_artifact("g"));
    std::filesystem::copy_file(db, crashed / "atlas.sqlite");
    std::filesystem::copy_file(dir.path("atlas.sqlite-wal"), crashed / "atlas.sqlite-wal");
  }

  auto repository = Repository::open(crashed / "atlas.sqlite");
  ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
  EXPECT_EQ(repository->count_artifacts().value(), 2);
  EXPECT_FALSE(std::filesystem::exists(crashed / "atlas.sqlite-wal"));
  EXPECT_FALSE(std::filesystem::exists(crashed / "atlas.sqlite-shm"));
  Connection check = raw_connection(crashed / "atlas.sqlite");
  EXPECT_EQ(query_value(check, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(query_value(check, "SELECT group_concat(qualified_name) FROM artifacts"), "m.f,m.g");
}

TEST(RollbackJournalTest, AnEntryBesideTheIndexThatIsNoFileIsPassedOver) {
  struct Case {
    const char* name;
    // Puts the entry in `index/`; `log` is a log that holds a second artifact for this very index.
    void (*place)(const TempDir& dir, const std::filesystem::path& log);
    // A write needs the rollback journal's own name.
    bool writes;
  };
  const Case cases[] = {
      {"folder as the log", [](const TempDir& dir, const auto&) { dir.mkdir("index/atlas.sqlite-wal"); }, true},
      {"link to a folder as the log",
       [](const TempDir& dir, const auto& log) { dir.symlink(log.parent_path().string(), "index/atlas.sqlite-wal"); },
       true},
      {"link to a log outside", [](const TempDir& dir, const auto& log) { dir.symlink(log.string(), "index/atlas.sqlite-wal"); },
       true},
      // The log outside under a second name: a file of its own, not one SQLite wrote beside the index.
      {"hard link to a log outside",
       [](const TempDir& dir, const auto& log) {
         ASSERT_EQ(::link(log.c_str(), dir.path("index/atlas.sqlite-wal").c_str()), 0);
       },
       true},
      {"folder as the rollback journal",
       [](const TempDir& dir, const auto&) { dir.mkdir("index/atlas.sqlite-journal"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.mkdir("index") / "atlas.sqlite";
    make_index(db);
    // The log of a copy of the index, which would add its artifact were it read beside the index.
    const auto copy = dir.mkdir("outside") / "atlas.sqlite";
    std::filesystem::copy_file(db, copy);
    const auto log = dir.path("outside/log");
    {
      Connection other = raw_connection(copy);
      ASSERT_EQ(query_value(other, "PRAGMA journal_mode = WAL"), "wal");
      exec_sql(other, "PRAGMA wal_autocheckpoint = 0");
      exec_sql(other, insert_artifact("g"));
      std::filesystem::copy_file(dir.path("outside/atlas.sqlite-wal"), log);
    }
    const std::string log_bytes = read_bytes(log);
    c.place(dir, log);
    // What lies by each name beside the index, which is left as it is.
    auto entries = [&] {
      return std::pair(std::filesystem::symlink_status(dir.path("index/atlas.sqlite-wal")).type(),
                       std::filesystem::symlink_status(dir.path("index/atlas.sqlite-journal")).type());
    };
    const auto placed = entries();

    auto repository = Repository::open(db);
    ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
    EXPECT_EQ(repository->count_artifacts().value(), 1);
    EXPECT_EQ(repository->set_metadata("k", "v").has_value(), c.writes);
    EXPECT_EQ(read_bytes(log), log_bytes);
    EXPECT_EQ(entries(), placed);
  }
}

TEST(RollbackJournalTest, AnOpenRepositorySetsItBackBeforeItReads) {
  // Each call checks first; a read that meets the switch all the same sets it back by itself.
  const struct {
    const char* name;
    bool check_first;
  } cases[] = {{"checked", true}, {"switched between the check and the read", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path("atlas.sqlite");
    make_index(db);
    auto repository = Repository::open(db);
    ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
    {
      Connection other = raw_connection(db);
      ASSERT_EQ(query_value(other, "PRAGMA journal_mode = WAL"), "wal");
      exec_sql(other, insert_artifact("g"));
    }
    if (c.check_first) {
      ASSERT_TRUE(repository->keep_rollback_journal().has_value());
    }
    EXPECT_EQ(repository->count_artifacts().value(), 2);
    Connection check = raw_connection(db);
    EXPECT_EQ(query_value(check, "PRAGMA journal_mode"), "delete");
  }
}

TEST(RollbackJournalTest, ARestoreInsideAnotherLeavesTheOuterOneRestoring) {
  // The outer restore's own statements must still be told apart from an ordinary connection's
  // once the inner one, run from its check, has returned.
  TempDir dir;
  make_index(dir.path("outer.sqlite"));
  make_index(dir.path("inner.sqlite"));
  auto outer = Repository::open(dir.path("outer.sqlite"));
  auto inner = Repository::open(dir.path("inner.sqlite"));
  ASSERT_TRUE(outer.has_value() && inner.has_value());
  std::vector<bool> seen;
  auto restored = restore_rollback_journal(testing::connection(*outer).handle(), 200, [&](Connection&) {
    seen.push_back(restoring_rollback_journal());
    auto nested = restore_rollback_journal(testing::connection(*inner).handle(), 200);
    EXPECT_TRUE(nested.has_value()) << nested.error().to_string();
    seen.push_back(restoring_rollback_journal());
    return std::expected<void, core::AtlasError>();
  });
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  EXPECT_FALSE(restoring_rollback_journal());
}

}  // namespace
}  // namespace tovik::atlas::storage
