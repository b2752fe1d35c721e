// The modification-time probe and the parsing of the stored time it is compared against.
#include "atlas/scan/staleness.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_lines.h"
#include "temp_project.h"

namespace tovik::atlas {
namespace {

using testing::TempProject;

TEST(ParseKnownMtime, AcceptsOnlyPlainUnsignedDecimals) {
  struct Case {
    const char* text;
    uint64_t expected;
  };
  const Case cases[] = {
      {"17", 17},  {"+17", 17}, {"0", 0},      {"-17", 0}, {"17.0", 0}, {"abc", 0},
      {"", 0},     {"+", 0},    {" 17", 0},    {"17 ", 0}, {"++1", 0},
      {"18446744073709551615", UINT64_MAX},    {"18446744073709551616", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_known_mtime(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ProbeSkipNames, ListedNamesAndFamilies) {
  for (const char* name : {"build", ".git", "site-packages", "tovik-", "tovik-dev", "x.egg-info", "__pycache__"}) {
    EXPECT_TRUE(is_probe_skip_name(name)) << name;
  }
  for (const char* name : {"Build", ".hg", ".svn", "tovik", "src", "egg-info.py", ".cache"}) {
    EXPECT_FALSE(is_probe_skip_name(name)) << name;
  }
}

TEST(ProbeLatestMtime, ReturnsNewestExaminedPyFile) {
  TempProject project;
  project.write("a.py", "");
  project.write("pkg/b.py", "");
  project.write("pkg/notes.txt", "");
  project.write(".hidden/c.py", "");      // hidden names are not skipped by the probe
  project.write("build/d.py", "");        // a listed name below the root is skipped
  project.write("pkg/x.egg-info/e.py", "");
  project.write("pkg/.py", "");           // a leading dot is no extension
  project.set_mtime("a.py", 1000);
  project.set_mtime("pkg/b.py", 2000);
  project.set_mtime("pkg/notes.txt", 9000);
  project.set_mtime(".hidden/c.py", 3000);
  project.set_mtime("build/d.py", 9000);
  project.set_mtime("pkg/x.egg-info/e.py", 9000);
  project.set_mtime("pkg/.py", 9000);
  EXPECT_EQ(probe_latest_mtime(project.root(), 5000), 3000u);
  EXPECT_EQ(probe_latest_mtime(project.root(), UINT64_MAX, std::nullopt), 3000u);
  // The first file newer than the threshold ends the walk, whichever the directory lists first;
  // skipped entries never answer.
  uint64_t early = probe_latest_mtime(project.root(), 1500);
  EXPECT_TRUE(early == 2000 || early == 3000) << early;
}

TEST(ProbeLatestMtime, EarlyExitNamesTheWholePathOfTheNewerFile) {
  // Only one file is newer than the threshold, three levels down beside older files and folders.
  TempProject project;
  project.write("a/old.py", "");
  project.write("a/b/older.py", "");
  project.write("a/b/c/new.py", "");
  project.write("a/z/old.py", "");
  project.write("y/old.py", "");
  for (const char* old : {"a/old.py", "a/b/older.py", "a/z/old.py", "y/old.py"}) project.set_mtime(old, 100);
  project.set_mtime("a/b/c/new.py", 7000);
  test_support::LogLines log;
  EXPECT_EQ(probe_latest_mtime(project.root(), 5000, std::nullopt), 7000u);
  const auto events = log.matching({"Found file newer than threshold, early exit"});
  ASSERT_EQ(events.size(), 1u);
  const std::string expected = "path=" + (project.root() / "a" / "b" / "c" / "new.py").string();
  EXPECT_NE(events[0].find(expected + " "), std::string::npos) << events[0];
  EXPECT_TRUE(log.matching({"mtime probe complete"}).empty());
}

TEST(ProbeLatestMtime, RootIsNeverSkippedByItsOwnName) {
  for (const char* root_name : {"build", "tovik-app", "site-packages"}) {
    TempProject project(root_name);
    project.write("app/main.py", "");
    project.set_mtime("app/main.py", 4242);
    EXPECT_EQ(probe_latest_mtime(project.root(), 0, std::nullopt), 4242u) << root_name;
  }
}

TEST(ProbeLatestMtime, DoesNotFollowDirectoryLinksAndCountsPyDirectories) {
  TempProject project;
  TempProject outside;
  outside.write("far.py", "");
  outside.set_mtime("far.py", 7000);
  std::filesystem::create_directory_symlink(outside.root(), project.root() / "linked");
  project.write("near.py", "");
  project.set_mtime("near.py", 100);
  EXPECT_EQ(probe_latest_mtime(project.root(), UINT64_MAX, std::nullopt), 100u);
  // A directory named like a module is examined by its own time.
  std::filesystem::create_directory(project.root() / "pkg.py");
  project.set_mtime("pkg.py", 500);
  EXPECT_EQ(probe_latest_mtime(project.root(), UINT64_MAX, std::nullopt), 500u);
}

TEST(ProbeLatestMtime, ExhaustedBudgetAnswersWithWhatWasSeen) {
  TempProject project;
  project.write("a.py", "");
  project.set_mtime("a.py", 1234);
  EXPECT_EQ(probe_latest_mtime(project.root(), 0, std::chrono::nanoseconds(-1)), 0u);
  EXPECT_EQ(probe_latest_mtime(project.root(), 0, std::nullopt), 1234u);
}

TEST(ProbeLatestMtime, MissingRootGivesZero) {
  EXPECT_EQ(probe_latest_mtime("/nonexistent/tovik/probe/root", 0), 0u);
}

TEST(RecordableMtime, NeverRecordsASecondThatHadNotEndedWhenTheScanBegan) {
  struct Case {
    const char* name;
    uint64_t newest, started, ended, recorded;
  };
  const Case cases[] = {
      {"older than the start is kept", 999, 1000, 1002, 999},
      {"the start's own second is not", 1000, 1000, 1002, 999},
      {"written during the scan", 1001, 1000, 1002, 999},
      {"the end's own second", 1002, 1000, 1002, 999},
      {"dated in the future is kept", 1003, 1000, 1002, 1003},
      {"no file at all", 0, 1000, 1000, 0},
      {"a clock at the epoch", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recordable_mtime(c.newest, c.started, c.ended), c.recorded) << c.name;
  }
}

}  // namespace
}  // namespace tovik::atlas
