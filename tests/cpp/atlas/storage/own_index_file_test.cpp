// An index database file with more than one link is never opened: opening the index gives its name
// a new empty index, the journals beside the name go with the linked file, and the file under the
// other name keeps its bytes, mode and owner.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "atlas/storage/index_open.h"
#include "atlas/storage/own_index_file.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/storage_fixture.h"
#include "core/file_read.h"
#include "core/logging.h"
#include "core/wait_interruption.h"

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

// An index at `path` holding one row.
void make_index(const std::filesystem::path& path) {
  auto made = Repository::open(path);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  exec_sql(testing::connection(*made), kInsert);
}

// Leaves a hot journal beside the index at `path`: a process begins a write large enough to spill
// into the database file, and ends without committing.
void leave_hot_journal(const std::filesystem::path& path) {
  {
    auto rows = testing::raw_connection(path);
    exec_sql(rows, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                   "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, "
                   "line_end, docstring) SELECT 'g', 'm.g' || i, 'function', 'm.py', 'm', i, i, "
                   "printf('%.500c', 'x') FROM n");
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ::_exit(1);
    const int rc = sqlite3_exec(db,
                                "PRAGMA cache_size = 5; BEGIN; DELETE FROM artifacts WHERE id % 2 = 0; "
                                "UPDATE artifacts SET docstring = 'uncommitted'",
                                nullptr, nullptr, nullptr);
    ::_exit(rc == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(lstat_of(path.string() + "-journal").st_size, 0);
}

TEST(OwnIndexFileTest, ALinkedFileGivesWayToANewEmptyIndexWhateverItHolds) {
  struct Case {
    const char* name;
    // Makes the file under the other name.
    void (*make)(const std::filesystem::path& path);
  };
  const Case cases[] = {
      {"an index", [](const std::filesystem::path& p) { make_index(p); }},
      {"empty file", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary); }},
      {"text",
       [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary) << std::string(40, 'x') << "\n# shipped with the project\n";
       }},
      {"another application's database",
       [](const std::filesystem::path& p) {
         auto foreign = testing::raw_connection(p);
         exec_sql(foreign, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept')");
       }},
      {"an index another program switched to WAL mode",
       [](const std::filesystem::path& p) {
         make_index(p);
         auto other = testing::raw_connection(p);
         EXPECT_EQ(query_value(other, "PRAGMA journal_mode = WAL"), "wal");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto other = dir.path("snap/.tovik/atlas.sqlite");
    const auto db = dir.path("proj/.tovik/atlas.sqlite");
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::create_directories(db.parent_path());
    c.make(other);
    ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
    ASSERT_EQ(::link(other.c_str(), db.c_str()), 0);
    const Kept before = kept(other);
    const ino_t shared = lstat_of(other).st_ino;

    LogCapture log("info");
    auto repository = Repository::open(db);
    ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
    EXPECT_EQ(repository->count_artifacts(), 0);
    exec_sql(testing::connection(*repository), kInsert);
    EXPECT_EQ(repository->count_artifacts(), 1);

    EXPECT_EQ(kept(other), before);
    EXPECT_EQ(lstat_of(other).st_ino, shared);
    EXPECT_EQ(lstat_of(other).st_nlink, 1u);
    EXPECT_NE(lstat_of(db).st_ino, shared);
    EXPECT_EQ(lstat_of(db).st_nlink, 1u);
    EXPECT_EQ(lstat_of(db).st_mode & 07777, 0600u);
    // The new file's temporary name is gone.
    EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"atlas.sqlite"});
    EXPECT_EQ(log.count({"WARN", "more than one link: a new empty index takes its place", db.string()}), 1u);
    EXPECT_EQ(log.count({"WARN"}), 1u);
    EXPECT_EQ(log.count({"removed="}), 0u);
  }
}

TEST(OwnIndexFileTest, TheJournalsBesideALinkedFileGoWithItAndAreNeverPlayedBackIntoTheNewIndex) {
  struct Case {
    const char* name;
    // The journal or log is shared with the other name (a copy made with hard links); otherwise only
    // the database is (linked alone into another project), the journal staying beside this one.
    bool linked;
    const char* suffix;
  };
  const Case cases[] = {
      {"a hot journal of both names", true, "-journal"},
      {"a hot journal beside this name only", false, "-journal"},
      {"a log of both names", true, "-wal"},
      {"a log beside this name only", false, "-wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto db = dir.path("proj/.tovik/atlas.sqlite");
    const auto other = dir.path("snap/.tovik/atlas.sqlite");
    std::filesystem::create_directories(db.parent_path());
    std::filesystem::create_directories(other.parent_path());
    make_index(db);
    const std::string beside = db.string() + c.suffix;
    if (std::string_view(c.suffix) == "-journal") {
      leave_hot_journal(db);
    } else {
      std::ofstream(beside, std::ios::binary) << std::string(4096, 'w');
    }
    ASSERT_EQ(::link(db.c_str(), other.c_str()), 0);
    if (c.linked) {
      ASSERT_EQ(::link(beside.c_str(), (other.string() + c.suffix).c_str()), 0);
    }
    const Kept other_before = kept(other);
    const Kept beside_before = kept(beside);

    LogCapture log("info");
    {
      auto repository = Repository::open(db);
      ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
      EXPECT_EQ(repository->count_artifacts(), 0);
      exec_sql(testing::connection(*repository), kInsert);
      EXPECT_EQ(query_value(testing::connection(*repository), "PRAGMA integrity_check"), "ok");
    }
    EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"atlas.sqlite"});
    EXPECT_EQ(log.count({"WARN", db.string(), std::string("removed=\"atlas.sqlite") + c.suffix + "\""}), 1u);
    EXPECT_EQ(kept(other), other_before);
    if (c.linked) {
      // The other name keeps its journal, now its own.
      EXPECT_EQ(kept(other.string() + c.suffix), beside_before);
      EXPECT_EQ(lstat_of(other.string() + c.suffix).st_nlink, 1u);
    }
    // A new index opened again answers what was written into it, nothing played back.
    auto again = Repository::open(db);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(again->count_artifacts(), 1);
  }
}

TEST(OwnIndexFileTest, TheLastNameOfACopyRollsItsOwnHotJournalBack) {
  TempDir dir;
  const auto db = dir.path("proj/.tovik/atlas.sqlite");
  const auto other = dir.path("snap/.tovik/atlas.sqlite");
  std::filesystem::create_directories(db.parent_path());
  std::filesystem::create_directories(other.parent_path());
  make_index(db);
  leave_hot_journal(db);
  // As `cp -al` copies them: the database and its journal, each under both names.
  ASSERT_EQ(::link(db.c_str(), other.c_str()), 0);
  ASSERT_EQ(::link((db.string() + "-journal").c_str(), (other.string() + "-journal").c_str()), 0);

  ASSERT_TRUE(Repository::open(other).has_value());
  auto repository = Repository::open(db);
  ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
  // 1 row made with the index, 400 more committed; the write that never committed is undone.
  EXPECT_EQ(repository->count_artifacts(), 401);
  EXPECT_EQ(query_value(testing::connection(*repository), "SELECT count(*) FROM artifacts WHERE docstring = "
                                                          "'uncommitted'"),
            "0");
  EXPECT_EQ(query_value(testing::connection(*repository), "PRAGMA integrity_check"), "ok");
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-journal"));
}

TEST(OwnIndexFileTest, AFolderWhoseTurnIsNotHadLeavesTheLinkedFileAsItIs) {
  TempDir dir;
  const auto db = dir.path(".tovik/atlas.sqlite");
  std::filesystem::create_directories(db.parent_path());
  make_index(db);
  ASSERT_EQ(::link(db.c_str(), dir.path("kept.sqlite").c_str()), 0);
  const Kept before = kept(db);
  // Another process has the folder's turn: a lock on another open of the folder meets this one's.
  const core::UniqueFd held(::open(db.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // A signal whose handler raises ends the wait at once.
  core::set_interruption_check([] { return true; });
  auto repository = Repository::open(db);
  core::set_interruption_check(nullptr);
  ASSERT_FALSE(repository.has_value());
  EXPECT_EQ(repository.error().to_string(),
            "Database error in open: unable to open database file: " + db.string() +
                " has more than one link and no file of its own can be made for it: interrupted by a signal");
  EXPECT_EQ(kept(db), before);
  EXPECT_EQ(lstat_of(db).st_nlink, 2u);
  EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"atlas.sqlite"});
}

// A new file is judged by its flock alone, never by its maker's process id: one of a live process
// (of another PID namespace, say, or this one) that nobody holds is removed with its journals, a held
// one is kept whoever made it, and a journal whose file is gone goes too; only while the folder's
// turn is free.
TEST(OwnIndexFileTest, NewFilesNobodyHoldsAreRemovedWithTheirJournalsOnlyWhenTheFolderIsFree) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  struct Case {
    const char* what;
    pid_t maker;
    bool held;
    bool file;
  };
  const Case cases[] = {
      {"an ended maker's", ended, false, true},
      {"a live maker's nobody holds", ::getpid(), false, true},
      {"a namespace's first process's", 1, false, true},
      {"a held one of a maker that looks ended", ended, true, true},
      {"a journal whose file is gone", ::getpid(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string left = "atlas.sqlite" + std::string(kNewIndexInfix) + std::to_string(c.maker) + "-7";
    core::UniqueFd file;
    if (c.file) {
      file = core::UniqueFd(::open(dir.path(left).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_GE(file.get(), 0);
    }
    if (c.held) {
      ASSERT_EQ(::flock(file.get(), LOCK_EX), 0);
    }
    std::ofstream(dir.path(left + "-journal"), std::ios::binary) << std::string(512, '\0');
    const core::UniqueFd folder(::open(dir.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    {
      // Another process has the turn: nothing is removed meanwhile.
      const core::UniqueFd taken(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(taken.get(), LOCK_EX), 0);
      remove_new_files_left_behind(folder.get(), "atlas.sqlite");
      EXPECT_EQ(std::filesystem::exists(dir.path(left)), c.file);
      EXPECT_TRUE(std::filesystem::exists(dir.path(left + "-journal")));
    }
    remove_new_files_left_behind(folder.get(), "atlas.sqlite");
    EXPECT_EQ(std::filesystem::exists(dir.path(left)), c.held);
    EXPECT_EQ(std::filesystem::exists(dir.path(left + "-journal")), c.held);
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

// A process waiting for the folder's turn to give the name its own file holds the new file it made;
// one killed meanwhile left a file nobody holds. Openers wait for the first (here a signal ends the
// wait at once) and pass over the second; a held file is left by the removal of ended makers' files
// even where its maker looks ended (a process of another PID namespace).
TEST(OwnIndexFileTest, AnOpenLetsAProcessWaitingToGiveTheNameItsOwnFileGoFirst) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  struct Case {
    const char* what;
    pid_t maker;
    bool held;
  };
  for (const Case& c : {Case{"a live maker's", ::getpid(), true}, Case{"a maker's that looks ended", ended, true},
                        Case{"an ended maker's", ended, false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto db = dir.path("atlas.sqlite");
    make_index(db);
    const std::string waiting = "atlas.sqlite" + std::string(kNewIndexInfix) + std::to_string(c.maker) + "-0";
    const core::UniqueFd file(::open(dir.path(waiting).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    if (c.held) {
      ASSERT_EQ(::flock(file.get(), LOCK_EX), 0);
    }
    const core::UniqueFd folder(::open(dir.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(a_giver_waits(folder.get(), "atlas.sqlite"), c.held);
    core::set_interruption_check([] { return true; });
    auto repository = Repository::open(db);
    core::set_interruption_check(nullptr);
    if (c.held) {
      ASSERT_FALSE(repository.has_value());
      EXPECT_EQ(repository.error().to_string(),
                "Database error in open: unable to open database file: " + db.string() + ": interrupted by a signal");
    } else {
      EXPECT_TRUE(repository.has_value()) << repository.error().to_string();
    }
    remove_new_files_left_behind(folder.get(), "atlas.sqlite");
    EXPECT_EQ(std::filesystem::exists(dir.path(waiting)), c.held);
  }
}

// A giver stopped while it waits for the turn (in a debugger, say) holds up every open of the name;
// once the wait is spent, the open says so rather than blame a lock on the folder nobody holds.
TEST(OwnIndexFileTest, AnOpenHeldUpByAWaitingGiverSaysSo) {
  TempDir dir;
  const auto db = dir.path("atlas.sqlite");
  make_index(db);
  const std::string waiting = "atlas.sqlite" + std::string(kNewIndexInfix) + std::to_string(::getpid()) + "-9999";
  const core::UniqueFd file(::open(dir.path(waiting).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(file.get(), 0);
  ASSERT_EQ(::flock(file.get(), LOCK_EX), 0);
  auto repository = Repository::open(db);
  ASSERT_FALSE(repository.has_value());
  EXPECT_EQ(repository.error().to_string(), "Database error in open: unable to open database file: " + db.string() +
                                                ": another process giving it a file of its own holds up its opens");
  EXPECT_TRUE(std::filesystem::exists(dir.path(waiting)));
}

// A process giving the name its own file makes it before it waits for the turn; where another
// process removed it meanwhile (the maker looking ended to it), it makes another in turn.
TEST(OwnIndexFileTest, AGiverWhoseWaitingFileWasRemovedMakesAnotherInTurn) {
  TempDir dir;
  const auto db = dir.path(".tovik/atlas.sqlite");
  std::filesystem::create_directories(db.parent_path());
  make_index(db);
  ASSERT_EQ(::link(db.c_str(), dir.path("kept.sqlite").c_str()), 0);
  const Kept before = kept(db);
  // The turn is kept until the giver's file is there, which is then removed.
  const core::UniqueFd held(::open(db.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const core::UniqueFd folder(::open(db.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto giving = std::async(std::launch::async, [&] { return Repository::open(db); });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!a_giver_waits(folder.get(), "atlas.sqlite") && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(a_giver_waits(folder.get(), "atlas.sqlite"));
  for (const std::string& name : names_in(db.parent_path())) {
    if (name.starts_with("atlas.sqlite" + std::string(kNewIndexInfix))) {
      ASSERT_EQ(::unlink((db.parent_path() / name).c_str()), 0);
    }
  }
  ::flock(held.get(), LOCK_UN);
  auto repository = giving.get();
  ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
  EXPECT_EQ(lstat_of(db).st_nlink, 1u);
  EXPECT_EQ(kept(dir.path("kept.sqlite")), before);
  EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"atlas.sqlite"});
}

// The new file is filled before it takes the name, through a connection closed by then: what was
// written into it is what the name holds afterwards, and no other file of it is left.
TEST(OwnIndexFileTest, TheNewFileIsFilledBeforeItTakesTheName) {
  TempDir dir;
  const auto db = dir.path(".tovik/atlas.sqlite");
  std::filesystem::create_directories(db.parent_path());
  make_index(db);
  ASSERT_EQ(::link(db.c_str(), dir.path("kept.sqlite").c_str()), 0);
  const Kept before = kept(db);
  const core::UniqueFd folder(::open(db.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> filled;
  std::vector<nlink_t> links_while_filled;
  auto opened = open_index(IndexLocation{core::UniqueFd(::dup(folder.get())), "atlas.sqlite", db},
                           [&](const std::string& name) {
                             filled.push_back(name);
                             links_while_filled.push_back(lstat_of(db).st_nlink);
                             auto made = testing::raw_connection(db.parent_path() / name);
                             EXPECT_TRUE(write_schema(made).has_value());
                             exec_sql(made, "CREATE TABLE filled (x)");
                           });
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_TRUE(filled[0].starts_with("atlas.sqlite" + std::string(kNewIndexInfix))) << filled[0];
  EXPECT_EQ(links_while_filled, std::vector<nlink_t>{2});
  EXPECT_EQ(query_value(opened->connection, "SELECT count(*) FROM sqlite_master WHERE name = 'filled'"), "1");
  EXPECT_EQ(lstat_of(db).st_nlink, 1u);
  EXPECT_EQ(kept(dir.path("kept.sqlite")), before);
  EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"atlas.sqlite"});
}

// Each time the name is given its own file, another process links it again before the open
// connects, more often than a count of rounds would allow: the open keeps trying within its wait
// and opens once the linking stops, each other name keeping the file it was given.
TEST(OwnIndexFileTest, ANameLinkedAgainAndAgainIsGivenItsOwnFileUntilItOpens) {
  TempDir dir;
  const auto db = dir.path(".tovik/atlas.sqlite");
  std::filesystem::create_directories(db.parent_path());
  make_index(db);
  constexpr int kLinks = 12;
  int linked = 0;
  ASSERT_EQ(::link(db.c_str(), dir.path("copy0.sqlite").c_str()), 0);
  // Right after each rename, before the connect: the warning is told between them.
  core::log::testing::capture("warn", [&](std::string_view line) {
    if (line.find("a new empty index takes its place") == std::string_view::npos || linked == kLinks) return;
    ++linked;
    ::link(db.c_str(), dir.path("copy" + std::to_string(linked) + ".sqlite").c_str());
  });
  auto repository = Repository::open(db);
  core::log::testing::reset();
  ASSERT_TRUE(repository.has_value()) << repository.error().to_string();
  EXPECT_EQ(linked, kLinks);
  EXPECT_EQ(repository->names_lead(nullptr), NamesLead::ToItsFileAlone);
  EXPECT_EQ(repository->count_artifacts(), 0);
  // The first copy kept the index it shared; every later one an empty index the name was given.
  auto first = testing::raw_connection(dir.path("copy0.sqlite"));
  EXPECT_EQ(query_value(first, "SELECT count(*) FROM artifacts"), "1");
  EXPECT_EQ(lstat_of(dir.path("copy0.sqlite")).st_nlink, 1u);
  EXPECT_EQ(names_in(db.parent_path()), std::vector<std::string>{"atlas.sqlite"});
}

}  // namespace
}  // namespace tovik::atlas::storage
