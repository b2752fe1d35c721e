// The staleness decision: which states of the index and the project lead to a scan before a query.
// A scan shows as a new row of scan_runs.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "atlas/scan/git.h"
#include "scan_fixture.h"

namespace tovik::atlas {
namespace {

using testing::ScanFixture;
using testing::TempProject;

class EnsureIndexedTest : public ScanFixture {
 protected:
  void ensure_ok() {
    auto done = engine().ensure_indexed();
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
  }
  /// A moment safely in the past, so that files written by the test do not look modified later.
  static time_t past() { return std::time(nullptr) - 100; }
};

TEST_F(EnsureIndexedTest, ScansOnceThenStaysFreshUntilAFileChanges) {
  project.write("a.py", "def a():\n    pass\n");
  project.set_mtime("a.py", past());
  ensure_ok();
  EXPECT_EQ(scan_runs(), 1);
  ensure_ok();
  EXPECT_EQ(scan_runs(), 1);

  project.set_mtime("a.py", std::time(nullptr) + 10);
  ensure_ok();
  EXPECT_EQ(scan_runs(), 2);
  ensure_ok();
  EXPECT_EQ(scan_runs(), 2);
}

TEST_F(EnsureIndexedTest, NewerFilesOutsideTheIndexDoNotForceRescans) {
  project.write("a.py", "def a():\n    pass\n");
  project.set_mtime("a.py", past());
  // Newer than every indexed file, but never indexed: hidden, denied, or matched by .tovikignore.
  project.write(".tools/gen.py", "x = 1\n");
  project.write("secrets/conf.py", "x = 1\n");
  project.write(".tovikignore", "scratch_*.py\n");
  project.write("scratch_1.py", "x = 1\n");
  for (const char* newer : {".tools/gen.py", "secrets/conf.py", "scratch_1.py"}) project.set_mtime(newer, past() + 50);
  ensure_ok();
  EXPECT_EQ(scan_runs(), 1);
  for (int i = 0; i < 3; ++i) ensure_ok();
  EXPECT_EQ(scan_runs(), 1);
}

TEST_F(EnsureIndexedTest, ProjectFolderNamedLikeASkippedDirectoryStillNoticesChanges) {
  for (const char* name : {"build", "tovik-dev"}) {
    TempProject named(name);
    named.write("app.py", "def a():\n    pass\n");
    named.set_mtime("app.py", past());
    auto engine = Vurav::open(named.root());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->ensure_indexed());
    auto runs = [&] {
      auto stmt = storage::testing::connection(engine->repository()).prepare("SELECT COUNT(*) FROM scan_runs");
      EXPECT_TRUE(stmt && stmt->step().value_or(false));
      return stmt->column_int64(0);
    };
    EXPECT_EQ(runs(), 1) << name;
    named.set_mtime("app.py", std::time(nullptr) + 10);
    ASSERT_TRUE(engine->ensure_indexed());
    EXPECT_EQ(runs(), 2) << name;
  }
}

TEST_F(EnsureIndexedTest, ScanRecordAndAgeDecide) {
  project.write("a.py", "def a():\n    pass\n");
  project.set_mtime("a.py", past());
  ensure_ok();
  ASSERT_EQ(scan_runs(), 1);

  // Artifacts but no completed scan recorded: a full scan.
  exec("DELETE FROM scan_runs");
  ensure_ok();
  EXPECT_EQ(scan_runs(), 1);

  // A last scan an hour old is fresh; one more second makes it too old.
  exec("UPDATE scan_runs SET completed_at = datetime('now', '-3590 seconds')");
  ensure_ok();
  EXPECT_EQ(scan_runs(), 1);
  exec("UPDATE scan_runs SET completed_at = datetime('now', '-3700 seconds')");
  ensure_ok();
  EXPECT_EQ(scan_runs(), 2);

  // A last scan in the future (clock set back) is not too old.
  exec("UPDATE scan_runs SET completed_at = datetime('now', '+1 day')");
  ensure_ok();
  EXPECT_EQ(scan_runs(), 2);
}

TEST_F(EnsureIndexedTest, CompletedScanOfAnEmptyProjectIsNoReasonToScan) {
  ensure_ok();
  EXPECT_EQ(scan_runs(), 1);
  ensure_ok();
  EXPECT_EQ(scan_runs(), 1);
}

TEST_F(EnsureIndexedTest, MalformedStoredTimeCountsAsZero) {
  project.write("a.py", "def a():\n    pass\n");
  project.set_mtime("a.py", past());
  ensure_ok();
  for (const char* stored : {"+99999999999", "-17", "abc", ""}) {
    const int64_t before = scan_runs();
    exec(std::string("UPDATE metadata SET value = '") + stored + "' WHERE key = 'last_known_latest_mtime'");
    ensure_ok();
    const int64_t expected = std::string_view(stored).starts_with('+') ? before : before + 1;
    EXPECT_EQ(scan_runs(), expected) << "'" << stored << "'";
  }
}

TEST_F(EnsureIndexedTest, GitHeadChangeTriggersAScan) {
  project.write("a.py", "def a():\n    pass\n");
  static constexpr std::string_view kInit[] = {
      "-c", "git init -q . && git add a.py && "
            "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false commit -q -m one"};
  if (!scan::run_captured("sh", kInit, project.root())) GTEST_SKIP() << "git is not usable here";
  project.set_mtime("a.py", past());
  ensure_ok();
  ASSERT_EQ(scan_runs(), 1);
  const auto first = metadata("last_git_commit");
  ASSERT_TRUE(first && first->size() == 40);

  static constexpr std::string_view kCommit[] = {
      "-c", "echo notes > notes.txt && git add notes.txt && "
            "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false commit -q -m two"};
  ASSERT_TRUE(scan::run_captured("sh", kCommit, project.root()));
  {
    testing::LogLines log;
    ensure_ok();
    EXPECT_EQ(log.count({"INFO", "Git HEAD changed, rescanning", "old_head=", *first, "new_head="}), 1u) << log.all();
    EXPECT_EQ(log.count({"tovik_atlas::staleness", "Git HEAD changed", "stored=", "current="}), 1u) << log.all();
  }
  EXPECT_EQ(scan_runs(), 2);
  EXPECT_NE(metadata("last_git_commit"), first);
  ensure_ok();
  EXPECT_EQ(scan_runs(), 2);

  // No longer a repository: the stored commit is no reason to scan.
  std::filesystem::remove_all(project.root() / ".git");
  ensure_ok();
  EXPECT_EQ(scan_runs(), 2);
}

TEST_F(EnsureIndexedTest, DisabledAutoScanNeverScans) {
  project.write(".tovik/config.toml", "[atlas]\nauto_scan_on_first_search = false\n");
  project.write("a.py", "def a():\n    pass\n");
  ensure_ok();
  EXPECT_EQ(scan_runs(), 0);
  auto found = engine().search("a", 10);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(scan_runs(), 0);
}

}  // namespace
}  // namespace tovik::atlas

namespace tovik::atlas {
namespace {

// Each path through the decision names its reason once, and only that reason.
TEST_F(EnsureIndexedTest, EachReasonIsLoggedWhenItDecides) {
  project.write("a.py", "def a():\n    pass\n");
  project.set_mtime("a.py", past());
  struct Step {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string_view> expected;
  };
  const Step steps[] = {
      {"empty_index", [] {}, {"INFO", "Index is empty, performing initial scan (zero-config mode)"}},
      {"fresh", [] {}, {"Index is fresh, no scan needed"}},
      {"no_completed_scan", [&] { exec("DELETE FROM scan_runs"); },
       {"INFO", "No previous scan found, performing full scan"}},
      // Rows of another folder (the index came with a copy), or of a scan that recorded no folder.
      {"another_folder", [&] { exec("UPDATE metadata SET value = '1:2' WHERE key = 'scanned_folder'"); },
       {"INFO", "Index was scanned in another folder, rescanning"}},
      {"fresh_after_another_folder", [] {}, {"Index is fresh, no scan needed"}},
      {"no_folder_recorded", [&] { exec("DELETE FROM metadata WHERE key = 'scanned_folder'"); },
       {"INFO", "Index was scanned in another folder, rescanning"}},
      {"fresh_again", [] {}, {"Index is fresh, no scan needed"}},
      {"newer_file", [&] { project.set_mtime("a.py", std::time(nullptr) + 10); },
       {"INFO", "File modifications detected, rescanning"}},
      {"too_old", [&] { exec("UPDATE scan_runs SET completed_at = datetime('now', '-2 hours')"); },
       {"INFO", "Index exceeded max age, rescanning", "max_secs=3600"}},
  };
  const std::vector<std::string_view> reasons = {
      "performing initial scan", "No previous scan found", "File modifications detected", "Index exceeded max age",
      "Git HEAD changed", "scanned in another folder", "Index is fresh"};
  for (const Step& step : steps) {
    step.prepare();
    testing::LogLines log;
    ensure_ok();
    EXPECT_EQ(log.count(step.expected), 1u) << step.name << "\n" << log.all();
    size_t reasons_logged = 0;
    for (std::string_view reason : reasons) reasons_logged += log.count({"tovik_atlas: ", reason});
    EXPECT_EQ(reasons_logged, 1u) << step.name << "\n" << log.all();
  }
}

TEST_F(EnsureIndexedTest, DisabledCheckSaysSo) {
  project.write(".tovik/config.toml", "[atlas]\nauto_scan_on_first_search = false\n");
  testing::LogLines log;
  ensure_ok();
  EXPECT_EQ(log.count({"DEBUG", "auto_scan_on_first_search disabled, skipping staleness check"}), 1u) << log.all();
}

}  // namespace
}  // namespace tovik::atlas

namespace tovik::atlas {
namespace {

// An index this process cannot write (opened read-only, as SQLite opens one on a read-only mount
// or of another user) is never scanned: each reason to scan has the files compared instead, and
// the comparison finds what a rescan would change, here two folders swapped (their files keep
// their times, so nothing but their content tells). A fresh index compares nothing, like a
// writable one that does not rescan.
TEST(EnsureIndexedReadOnlyTest, EachReasonComparesTheFilesInsteadOfScanning) {
  static constexpr std::string_view kGit[] = {
      "-c", "git init -q . && git add -A && git -c user.name=t -c user.email=t@e -c commit.gpgsign=false "
            "commit -q -m one"};
  static constexpr std::string_view kCommit[] = {
      "-c", "echo notes > notes.txt && git add notes.txt && "
            "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false commit -q -m two"};
  struct Case {
    const char* name;
    /// Made after the scan, on the writable index and the project.
    std::function<void(TempProject&, Vurav&)> reason;
    /// The comparison's reason, or what the query fails with before any comparison; empty when fresh.
    std::string_view logged;
    std::string_view fails_with;
  };
  const auto sql = [](Vurav& engine, const char* text) {
    EXPECT_TRUE(storage::testing::connection(engine.repository()).exec(text).has_value()) << text;
  };
  const Case cases[] = {
      {"no completed scan", [&](TempProject&, Vurav& e) { sql(e, "DELETE FROM scan_runs"); }, {},
       "is read-only and has no completed scan"},
      {"git HEAD moved",
       [&](TempProject& p, Vurav&) { ASSERT_TRUE(scan::run_captured("sh", kCommit, p.root())); },
       "reason=\"git_head_changed\"", {}},
      {"file newer", [&](TempProject& p, Vurav&) { p.write("c.py", "x = 1\n"); }, "reason=\"file_modified\"", {}},
      {"scanned in another folder",
       [&](TempProject&, Vurav& e) { sql(e, "UPDATE metadata SET value = '1:2' WHERE key = 'scanned_folder'"); },
       "reason=\"scanned_in_another_folder\"", {}},
      // An earlier version's index, which cannot be given a folder here: judged as before.
      {"no folder recorded",
       [&](TempProject&, Vurav& e) { sql(e, "DELETE FROM metadata WHERE key = 'scanned_folder'"); }, {}, {}},
      {"max age", [&](TempProject&, Vurav& e) {
         sql(e, "UPDATE scan_runs SET completed_at = datetime('now', '-2 hours')");
       }, "reason=\"max_age_exceeded\"", {}},
      {"fresh", [](TempProject&, Vurav&) {}, {}, {}},
  };
  for (const Case& c : cases) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (swapped ? ", folders swapped" : ""));
      TempProject project;
      project.write("v1/api.py", "def old_api():\n    pass\n");
      project.write("v2/api.py", "def new_api():\n    pass\n");
      project.write("c.py", "x = 1\n");
      project.write("password_reset.py", "x = 1\n");  // refused by the default access rules
      if (!scan::run_captured("sh", kGit, project.root())) GTEST_SKIP() << "git is not usable here";
      project.backdate();
      {
        auto writable = Vurav::open(project.root());
        ASSERT_TRUE(writable);
        ASSERT_TRUE(writable->scan());
        c.reason(project, *writable);
      }
      if (swapped) {
        std::filesystem::rename(project.path("v1"), project.path("t"));
        std::filesystem::rename(project.path("v2"), project.path("v1"));
        std::filesystem::rename(project.path("t"), project.path("v2"));
      }
      auto engine = Vurav::open(project.root());
      ASSERT_TRUE(engine);
      ASSERT_TRUE(storage::testing::reopen_read_only(engine->repository()));
      testing::LogLines log;
      auto done = engine->ensure_indexed();

      EXPECT_EQ(log.count({"Scan complete"}) + log.count({"rescanning"}) + log.count({"performing"}), 0u) << log.all();
      EXPECT_EQ(log.count({"comparing file contents"}), c.logged.empty() ? 0u : 1u) << log.all();
      // One walk, the comparison's, which speaks of what it passes over in its own words.
      EXPECT_EQ(log.count({"mtime probe"}), 0u) << log.all();
      EXPECT_EQ(log.count({"during scan"}), 0u) << log.all();
      if (c.fails_with.empty()) {
        EXPECT_EQ(log.count({"Not comparing file denied by security configuration", "password_reset.py"}), 1u)
            << log.all();
      }
      if (!c.logged.empty()) {
        EXPECT_EQ(log.count({"comparing file contents", c.logged}), 1u) << log.all();
      }
      std::string_view fails_with = c.fails_with;
      if (fails_with.empty() && swapped && !c.logged.empty()) fails_with = "/api.py' changed since the last scan";
      if (fails_with.empty()) {
        EXPECT_TRUE(done.has_value()) << done.error().to_string();
        EXPECT_EQ(log.count({"Index is fresh, no scan needed"}), c.logged.empty() ? 1u : 0u) << log.all();
      } else {
        ASSERT_FALSE(done.has_value());
        EXPECT_NE(done.error().to_string().find(fails_with), std::string::npos) << done.error().to_string();
      }
    }
  }
}

}  // namespace
}  // namespace tovik::atlas
