// An index database file with more than one link is never written through: opening the index gives
// its name a file of its own (a copy of an index, a new empty index in place of anything else),
// and the file under the other name keeps its bytes, mode and owner.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "atlas/storage/repository.h"
#include "atlas/storage/storage_fixture.h"

namespace tovik::atlas::storage {
namespace {

using testing::exec_sql;
using testing::LogCapture;
using testing::query_value;
using testing::TempDir;

constexpr const char* kInsert =
    "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end) "
    "VALUES ('f', 'm.f', 'function', 'm.py', 'm', 1, 2)";

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct stat lstat_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What the other name's file must keep: its bytes, mode, owner and the time its bytes changed.
struct Kept {
  std::string bytes;
  mode_t mode;
  uid_t owner;
  struct timespec modified;
  bool operator==(const Kept& other) const {
    return bytes == other.bytes && mode == other.mode && owner == other.owner &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

Kept kept(const std::filesystem::path& path) {
  const struct stat st = lstat_of(path);
  return {bytes_of(path), st.st_mode, st.st_uid, st.st_mtim};
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OwnIndexFileTest, ALinkedIndexGoesOnInACopyAndTheOtherNameKeepsItsFile) {
  TempDir dir;
  const auto db = dir.path("proj/.tovik/atlas.sqlite");
  const auto other = dir.path("snap/.tovik/atlas.sqlite");
  std::filesystem::create_directories(db.parent_path());
  std::filesystem::create_directories(other.parent_path());
  {
    auto made = Repository::open(db);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    exec_sql(testing::connection(*made), kInsert);
  }
  ASSERT_EQ(::link(db.c_str(), other.c_str()), 0);
  const Kept before = kept(other);
  const ino_t shared = lstat_of(other).st_ino;

  LogCapture log("info");
  auto repository = Repository::open(db);
  ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
  EXPECT_EQ(repository->count_artifacts(), 1);
  exec_sql(testing::connection(*repository), "DELETE FROM artifacts");
  EXPECT_EQ(repository->count_artifacts(), 0);

  const struct stat own = lstat_of(db);
  EXPECT_NE(own.st_ino, shared);
  EXPECT_EQ(own.st_nlink, 1u);
  EXPECT_EQ(own.st_mode & 07777, 0600u);
  EXPECT_EQ(lstat_of(other).st_ino, shared);
  EXPECT_EQ(lstat_of(other).st_nlink, 1u);
  EXPECT_EQ(kept(other), before);
  // The copy's temporary name is gone with its journal.
  EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"atlas.sqlite"});
  EXPECT_EQ(log.count({"INFO", "more than one link", "copy of its own", db.string()}), 1u);
  EXPECT_EQ(log.count({"WARN"}), 0u);
}

TEST(OwnIndexFileTest, ALinkedFileWithoutAnIndexToCopyIsLeftAndANewIndexTakesItsPlace) {
  struct Case {
    const char* name;
    // Makes the project file at `path`.
    void (*make)(const std::filesystem::path& path);
    // What the warning says the file holds.
    const char* holds;
  };
  const Case cases[] = {
      {"empty file", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary); }, "holds=\"no index\""},
      {"text",
       [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary) << std::string(40, 'x') << "\n# shipped with the project\n";
       },
       "holds=\"no index\""},
      {"another application's database",
       [](const std::filesystem::path& p) {
         auto foreign = testing::raw_connection(p);
         exec_sql(foreign, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept')");
       },
       "holds=\"no index\""},
      {"a damaged database",
       [](const std::filesystem::path& p) {
         {
           auto made = testing::raw_connection(p);
           exec_sql(made, "CREATE TABLE artifacts (name TEXT)");
         }
         // The header is whole; the first page's table of tables after it is not.
         std::fstream file(p, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(100);
         file << std::string(100, '\x5a');
       },
       "holds=\"a damaged database\""},
      // Read, it would be set back to the rollback journal, which writes it.
      {"an index another program switched to WAL mode",
       [](const std::filesystem::path& p) {
         auto other = testing::raw_connection(p);
         exec_sql(other, std::string(kInsert).replace(0, 0, "CREATE TABLE artifacts (symbol_name, qualified_name, kind, "
                                                             "file_path, module_path, line_start, line_end); "));
         EXPECT_EQ(query_value(other, "PRAGMA journal_mode = WAL"), "wal");
       },
       "holds=\"an index in WAL journal mode\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto shipped = dir.path("pkg/__init__.py");
    const auto db = dir.path(".tovik/atlas.sqlite");
    std::filesystem::create_directories(shipped.parent_path());
    std::filesystem::create_directories(db.parent_path());
    c.make(shipped);
    ASSERT_EQ(::chmod(shipped.c_str(), 0644), 0);
    ASSERT_EQ(::link(shipped.c_str(), db.c_str()), 0);
    const Kept before = kept(shipped);

    LogCapture log("info");
    auto repository = Repository::open(db);
    ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
    EXPECT_EQ(repository->count_artifacts(), 0);
    exec_sql(testing::connection(*repository), kInsert);

    EXPECT_EQ(kept(shipped), before);
    EXPECT_EQ(lstat_of(shipped).st_nlink, 1u);
    EXPECT_NE(lstat_of(db).st_ino, lstat_of(shipped).st_ino);
    EXPECT_EQ(lstat_of(db).st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"atlas.sqlite"});
    EXPECT_EQ(log.count({"WARN", "no index can be copied out of it", db.string(), c.holds}), 1u);
    EXPECT_EQ(log.count({"WARN"}), 1u);
  }
}

TEST(OwnIndexFileTest, AFileWithOneLinkIsOpenedWhereItIs) {
  TempDir dir;
  const auto db = dir.path("atlas.sqlite");
  ASSERT_TRUE(Repository::open(db).has_value());
  const ino_t inode = lstat_of(db).st_ino;
  LogCapture log("info");
  auto repository = Repository::open(db);
  ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
  EXPECT_EQ(lstat_of(db).st_ino, inode);
  EXPECT_EQ(log.count({"more than one link"}), 0u);
}

}  // namespace
}  // namespace tovik::atlas::storage
