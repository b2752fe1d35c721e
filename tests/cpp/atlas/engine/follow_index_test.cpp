// An engine whose index another program removes, replaces or cannot give back: each call starts by
// making the index it works on the one the project's path names now.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "atlas/engine/vurav.h"
#include "atlas/engine/vurav_access.h"
#include "atlas/storage/storage_fixture.h"
#include "core/logging.h"

namespace tovik::atlas {
namespace {

using storage::testing::exec_sql;
using storage::testing::TempDir;

constexpr const char* kInsertArtifact =
    "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end) "
    "VALUES ('f', 'm.f', 'function', 'm.py', 'm', 1, 2)";

sqlite3* handle(Vurav& engine) { return storage::testing::connection(engine.repository()).handle(); }

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A project whose index is `db_filename`, opened by an engine and holding one artifact.
std::expected<Vurav, core::AtlasError> open_with_artifact(const TempDir& dir, const std::string& db_filename) {
  dir.write("project/.tovik/config.toml", "[atlas]\ndb_filename = \"" + db_filename + "\"\n");
  auto engine = Vurav::open(dir.path("project"));
  if (engine) exec_sql(storage::testing::connection(engine->repository()), kInsertArtifact);
  return engine;
}

TEST(FollowIndexTest, OpensTheIndexThePathNamesNowAndOnlyThen) {
  struct Case {
    const char* name;
    // Changes the index of `root` behind the engine's back.
    std::function<void(const std::filesystem::path& root)> change;
    bool reopened;
    int64_t count;
  };
  // Another engine's index with one artifact, where the first one's index was.
  auto rebuilt = [](const std::filesystem::path& root) {
    auto other = Vurav::open(root);
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    exec_sql(storage::testing::connection(other->repository()), kInsertArtifact);
  };
  const Case cases[] = {
      {"nothing changed", [](const std::filesystem::path&) {}, false, 0},
      {"written by another engine", rebuilt, false, 1},
      {"folder removed", [](const std::filesystem::path& root) { std::filesystem::remove_all(root / ".tovik"); },
       true, 0},
      {"folder renamed and rebuilt",
       [&](const std::filesystem::path& root) {
         std::filesystem::rename(root / ".tovik", root / "old");
         rebuilt(root);
       },
       true, 1},
      {"file removed and rebuilt",
       [&](const std::filesystem::path& root) {
         std::filesystem::remove(root / ".tovik" / "atlas.sqlite");
         rebuilt(root);
       },
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = Vurav::open(dir.root());
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    sqlite3* before = handle(*engine);
    c.change(dir.root());

    ASSERT_TRUE(engine->follow_index().has_value());
    EXPECT_EQ(handle(*engine) != before, c.reopened);
    EXPECT_EQ(engine->repository().count_artifacts().value(), c.count);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.root() / ".tovik" / "atlas.sqlite"));
    // The index is writable again: the old one, removed, would refuse this.
    EXPECT_TRUE(engine->repository().set_metadata("k", "v").has_value());
  }
}

TEST(FollowIndexTest, AnIndexThatMayNotBeOpenedFailsEachCallUntilItMay) {
  TempDir dir;
  const auto root = dir.mkdir("project");
  const auto outside = dir.mkdir("outside");
  auto engine = Vurav::open(root);
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  std::filesystem::remove_all(root / ".tovik");
  std::filesystem::create_directory_symlink(outside, root / ".tovik");

  for (int call = 0; call < 2; ++call) {
    auto ok = engine->follow_index();
    ASSERT_FALSE(ok.has_value());
    const auto* err = ok.error().get<core::atlas_errors::Database>();
    ASSERT_NE(err, nullptr) << ok.error().to_string();
    EXPECT_EQ(err->operation, "open");
    EXPECT_EQ(err->message, "the index database must stay inside " + (root / ".tovik").string() + ": " +
                                outside.string());
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));

  std::filesystem::remove(root / ".tovik");
  ASSERT_TRUE(engine->follow_index().has_value());
  EXPECT_EQ(engine->repository().count_artifacts().value(), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(root / ".tovik" / "atlas.sqlite"));
}

TEST(FollowIndexTest, ANameMovedOutOfTheProjectAndLinkedBackIsRefusedAsConstructionRefusesIt) {
  // The moved folder or file is the very one the engine holds: only the link in its place differs.
  struct Case {
    const char* name;
    const char* db_filename;
    // The name in the project that another process moves out and links back.
    const char* moved;
    // The database file below the moved name's new place; none when the name moved is the file.
    const char* moved_database;
  };
  const Case cases[] = {
      {".tovik", "atlas.sqlite", ".tovik", "atlas.sqlite"},
      {"folder of db_filename", "sub/atlas.sqlite", ".tovik/sub", "atlas.sqlite"},
      {"database file", "atlas.sqlite", ".tovik/atlas.sqlite", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto engine = open_with_artifact(dir, c.db_filename);
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    std::filesystem::rename(dir.path("project") / c.moved, dir.path("outside"));
    std::filesystem::create_symlink(dir.path("outside"), dir.path("project") / c.moved);
    const std::filesystem::path moved_database =
        *c.moved_database != '\0' ? dir.path("outside") / c.moved_database : dir.path("outside");
    const std::string before = read_bytes(moved_database);
    ASSERT_FALSE(before.empty());
    auto constructed = Vurav::open(dir.path("project"));
    ASSERT_FALSE(constructed.has_value());
    const auto* refused = constructed.error().get<core::atlas_errors::Database>();
    ASSERT_NE(refused, nullptr) << constructed.error().to_string();
    EXPECT_EQ(refused->operation, "open");

    for (int call = 0; call < 2; ++call) {
      auto ok = engine->follow_index();
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().to_string(), constructed.error().to_string());
    }
    EXPECT_EQ(read_bytes(moved_database), before);
  }
}

TEST(FollowIndexTest, ALinkInsideTheIndexFolderToTheFolderHeldKeepsTheConnection) {
  TempDir dir;
  auto engine = open_with_artifact(dir, "sub/atlas.sqlite");
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  sqlite3* before = handle(*engine);
  std::filesystem::rename(dir.path("project/.tovik/sub"), dir.path("project/.tovik/real"));
  dir.symlink("real", "project/.tovik/sub");

  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(engine->follow_index().has_value());
    EXPECT_EQ(handle(*engine), before);
    EXPECT_EQ(engine->repository().count_artifacts().value(), 1);
  }
  ASSERT_TRUE(Vurav::open(dir.path("project")).has_value());
}

// The index file `root`'s name holds gets another name outside the project, and with `replace` the
// name a new file (as another process's open then does).
void link_elsewhere(const std::filesystem::path& root, const std::filesystem::path& elsewhere, bool replace = true) {
  std::filesystem::create_hard_link(root / ".tovik" / "atlas.sqlite", elsewhere);
  if (replace) {
    ASSERT_TRUE(Vurav::open(root).has_value());
  }
}

// The metadata value under `key` in the index file at `db`, or "none".
std::string stored_value(const std::filesystem::path& db, const std::string& key) {
  auto repository = storage::Repository::open(db);
  if (!repository) return repository.error().to_string();
  auto value = repository->get_metadata(key);
  if (!value) return value.error().to_string();
  return value->value_or("none");
}

TEST(FollowIndexTest, AWriteCountsWhereTheProjectsNamesLeadOnceItCommits) {
  struct Case {
    const char* name;
    // What another process does to the index of `root` while the write runs; `dir` for other files.
    std::function<void(const TempDir& dir, const std::filesystem::path& root)> meanwhile;
    // Whether the project's index ends with the write, and where the file written first ends.
    bool written_here;
    const char* first_file;
  };
  const Case cases[] = {
      {"nothing changed", [](const TempDir&, const std::filesystem::path&) {}, true, "project/.tovik/atlas.sqlite"},
      {"folder moved away",
       [](const TempDir&, const std::filesystem::path& root) { std::filesystem::rename(root / ".tovik", root / "old"); },
       true, "project/old/atlas.sqlite"},
      {"file linked under another name",
       [](const TempDir& dir, const std::filesystem::path& root) {
         std::filesystem::create_hard_link(root / ".tovik" / "atlas.sqlite", dir.path("other.sqlite"));
       },
       true, "other.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto root = dir.mkdir("project");
    auto engine = Vurav::open(root);
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    int runs = 0;
    auto done = testing::VuravAccess::write_where_named(*engine, [&]() -> std::expected<void, core::AtlasError> {
      if (runs++ == 0) c.meanwhile(dir, root);
      return engine->repository().set_metadata("written", std::to_string(runs));
    });
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(runs, std::string(c.name) == "nothing changed" ? 1 : 2);
    // The first run committed where the names led when it began; what counts is the run where they lead now.
    EXPECT_EQ(stored_value(root / ".tovik" / "atlas.sqlite", "written"), std::to_string(runs));
    EXPECT_EQ(stored_value(dir.path(c.first_file), "written"), "1");
    EXPECT_EQ(std::filesystem::hard_link_count(root / ".tovik" / "atlas.sqlite"), 1u);
  }
}

// The file written gains another name during the write and loses it again before the names are
// followed: they lead to the very file written, into which the work is never done twice.
TEST(FollowIndexTest, AWriteIsNeverDoneAgainIntoTheFileItCommittedTo) {
  TempDir dir;
  const auto root = dir.mkdir("project");
  auto engine = Vurav::open(root);
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  const auto db = root / ".tovik" / "atlas.sqlite";
  const auto other = dir.path("other.sqlite");
  core::log::testing::capture("info", [&](std::string_view line) {
    if (line.find("Index database was replaced, opening it again") != std::string_view::npos) {
      std::filesystem::remove(other);
    }
  });
  int runs = 0;
  auto done = testing::VuravAccess::write_where_named(*engine, [&]() -> std::expected<void, core::AtlasError> {
    ++runs;
    std::filesystem::create_hard_link(db, other);
    auto recorded = engine->repository().record_scan_run(storage::ScanRunRecord{});
    if (!recorded) return std::unexpected(recorded.error());
    return {};
  });
  core::log::testing::reset();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_EQ(std::filesystem::hard_link_count(db), 1u);
  auto scans = storage::testing::raw_connection(db);
  EXPECT_EQ(storage::testing::query_value(scans, "SELECT count(*) FROM scan_runs"), "1");
}

TEST(FollowIndexTest, ACallWhoseNameMovesAgainWhileItFollowsSaysSo) {
  struct Case {
    const char* name;
    bool write;
    // Whether each run fails, as one whose file moved under it does.
    bool fails;
    const char* operation;
    // Whether the name gets a new file in each run, or only its file another name (a write through
    // it still commits).
    bool replace = true;
  };
  const Case cases[] = {
      {"write that commits", true, false, "write", false},
      {"write that fails", true, true, "set_metadata"},
      {"read that answers", false, false, "read"},
      {"read that fails", false, true, "count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto root = dir.mkdir("project");
    auto engine = Vurav::open(root);
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    int runs = 0;
    auto run = [&]() -> std::expected<void, core::AtlasError> {
      link_elsewhere(root, dir.path("elsewhere" + std::to_string(runs++)), c.replace);
      if (c.fails) return std::unexpected(core::AtlasError::database(c.operation, "attempt to write a readonly database"));
      return c.write ? engine->repository().set_metadata("written", "x") : std::expected<void, core::AtlasError>();
    };
    auto done = c.write ? testing::VuravAccess::write_where_named(*engine, run) : engine->read_where_named(run);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(runs, 2);
    const auto* error = done.error().get<core::atlas_errors::Database>();
    ASSERT_NE(error, nullptr) << done.error().to_string();
    EXPECT_EQ(error->operation, c.operation);
    EXPECT_EQ(error->message, "the index '" + (root / ".tovik" / "atlas.sqlite").string() +
                                  "' was replaced by another process during this call");
  }
}

TEST(FollowIndexTest, AReadThatFailsBecauseItsFileMovedIsMadeWhereTheNameLeads) {
  TempDir dir;
  const auto root = dir.mkdir("project");
  auto engine = Vurav::open(root);
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  int runs = 0;
  int64_t counted = -1;
  auto done = engine->read_where_named([&]() -> std::expected<void, core::AtlasError> {
    if (runs++ == 0) {
      link_elsewhere(root, dir.path("elsewhere"));
      return std::unexpected(core::AtlasError::database("count", "attempt to write a readonly database"));
    }
    auto n = engine->repository().count_artifacts();
    if (!n) return std::unexpected(n.error());
    counted = *n;
    return {};
  });
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(engine->repository().names_lead(nullptr), storage::NamesLead::ToItsFileAlone);
}

}  // namespace
}  // namespace tovik::atlas
