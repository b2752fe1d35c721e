// The modification-time probe and the parsing of the stored time it is compared against.
#include "atlas/scan/staleness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "support/log_lines.h"
#include "temp_project.h"

namespace tovik::atlas {
namespace {

using testing::TempProject;

// The probe judges a file by the later of its modification and status-change times, and the kernel
// sets the change time to now whenever a test dates a file; so the probe's tests date their files
// in seconds after this moment, where the modification time decides.
const uint64_t kLater = static_cast<uint64_t>(std::time(nullptr)) + 1'000'000;

uint64_t newest_seconds(const std::filesystem::path& root, const ReadHorizon& known,
                        std::optional<std::chrono::nanoseconds> budget = kProbeBudget) {
  return probe_latest_mtime(root, known, budget).newest.seconds;
}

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
  project.set_mtime("a.py", kLater + 1000);
  project.set_mtime("pkg/b.py", kLater + 2000);
  project.set_mtime("pkg/notes.txt", kLater + 9000);
  project.set_mtime(".hidden/c.py", kLater + 3000);
  project.set_mtime("build/d.py", kLater + 9000);
  project.set_mtime("pkg/x.egg-info/e.py", kLater + 9000);
  project.set_mtime("pkg/.py", kLater + 9000);
  EXPECT_EQ(newest_seconds(project.root(), kLater + 5000), kLater + 3000);
  EXPECT_FALSE(probe_latest_mtime(project.root(), kLater + 5000).newer);
  EXPECT_EQ(newest_seconds(project.root(), UINT64_MAX, std::nullopt), kLater + 3000);
  // The first file newer than the threshold ends the walk, whichever the directory lists first;
  // skipped entries never answer.
  const ProbeResult early = probe_latest_mtime(project.root(), kLater + 1500);
  EXPECT_TRUE(early.newer);
  EXPECT_TRUE(early.newest.seconds == kLater + 2000 || early.newest.seconds == kLater + 3000) << early.newest.seconds;
}

TEST(ProbeLatestMtime, EarlyExitNamesTheWholePathOfTheNewerFile) {
  // Only one file is newer than the threshold, three levels down beside older files and folders.
  TempProject project;
  project.write("a/old.py", "");
  project.write("a/b/older.py", "");
  project.write("a/b/c/new.py", "");
  project.write("a/z/old.py", "");
  project.write("y/old.py", "");
  for (const char* old : {"a/old.py", "a/b/older.py", "a/z/old.py", "y/old.py"}) project.set_mtime(old, kLater + 100);
  project.set_mtime("a/b/c/new.py", kLater + 7000);
  test_support::LogLines log;
  EXPECT_EQ(newest_seconds(project.root(), kLater + 5000, std::nullopt), kLater + 7000);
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
    project.set_mtime("app/main.py", kLater + 4242);
    EXPECT_EQ(newest_seconds(project.root(), 0, std::nullopt), kLater + 4242) << root_name;
  }
}

TEST(ProbeLatestMtime, DoesNotFollowDirectoryLinksAndCountsPyDirectories) {
  TempProject project;
  TempProject outside;
  outside.write("far.py", "");
  outside.set_mtime("far.py", kLater + 7000);
  std::filesystem::create_directory_symlink(outside.root(), project.root() / "linked");
  project.write("near.py", "");
  project.set_mtime("near.py", kLater + 100);
  EXPECT_EQ(newest_seconds(project.root(), UINT64_MAX, std::nullopt), kLater + 100);
  // A directory named like a module is examined by its own time.
  std::filesystem::create_directory(project.root() / "pkg.py");
  project.set_mtime("pkg.py", kLater + 500);
  EXPECT_EQ(newest_seconds(project.root(), UINT64_MAX, std::nullopt), kLater + 500);
}

TEST(ProbeLatestMtime, ExhaustedBudgetAnswersWithWhatWasSeen) {
  TempProject project;
  project.write("a.py", "");
  project.set_mtime("a.py", kLater + 1234);
  EXPECT_EQ(newest_seconds(project.root(), 0, std::chrono::nanoseconds(-1)), 0u);
  EXPECT_FALSE(probe_latest_mtime(project.root(), 0, std::chrono::nanoseconds(-1)).newer);
  EXPECT_EQ(newest_seconds(project.root(), 0, std::nullopt), kLater + 1234);
}

TEST(ProbeLatestMtime, MissingRootGivesZero) {
  EXPECT_EQ(newest_seconds("/nonexistent/tovik/probe/root", 0), 0u);
}

TEST(ProbeLatestMtime, SecondAfterTheRecordedOneIsJudgedByTheStamp) {
  TempProject project;
  project.write("read.py", "");
  project.write("later/written.py", "");
  const time_t second = static_cast<time_t>(kLater) + 5000;
  const auto date = [&](const char* name, long nanoseconds) {
    const struct timespec times[2] = {{second, nanoseconds}, {second, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (project.root() / name).c_str(), times, 0), 0);
  };
  date("read.py", 200'000'000);
  date("later/written.py", 100'000'000);
  const FileTime stamp{static_cast<uint64_t>(second), 300'000'000};
  struct stat st{};
  ASSERT_EQ(::stat(project.root().c_str(), &st), 0);
  const ReadHorizon scanned(stamp.seconds - 1, stamp, st.st_dev);
  EXPECT_FALSE(probe_latest_mtime(project.root(), scanned).newer);
  // Dated in the stamp's second but before it, and before a time already seen: a whole-second
  // time is newer all the same, whichever file the walk meets first.
  date("later/written.py", 0);
  ProbeResult probe = probe_latest_mtime(project.root(), scanned);
  EXPECT_TRUE(probe.newer);
  EXPECT_EQ(probe.newest, (FileTime{stamp.seconds, 0}));
  date("later/written.py", 300'000'000);  // written at the very time the scan began
  probe = probe_latest_mtime(project.root(), scanned);
  EXPECT_TRUE(probe.newer);
  EXPECT_EQ(probe.newest, stamp);
}

TEST(ProbeLatestMtime, AFileDatedInThePastIsJudgedByItsChangeTime) {
  // Renamed into place with the date of an old write, or copied in keeping a date long past: the
  // kernel dates the rename or the copy as a status change, now.
  TempProject project;
  project.write(".saved.py.tmp", "x = 1\n");
  project.set_mtime(".saved.py.tmp", 1000);
  const FileTime before_rename = clock_time(CLOCK_REALTIME_COARSE);
  std::filesystem::rename(project.root() / ".saved.py.tmp", project.root() / "saved.py");
  const ProbeResult probe = probe_latest_mtime(project.root(), before_rename.seconds - 1);
  EXPECT_TRUE(probe.newer);
  EXPECT_GE(probe.newest, before_rename);
}

TEST(ProbeLatestMtime, AFileReachedThroughALinkIsDatedByTheLinkAndItsTarget) {
  // `ln -sfn other.py current.py` dates the new link only; an edit of the target dates the target
  // only. The target lies in a folder the probe skips, so only the link reaches it.
  struct Case {
    const char* name;
    uint64_t link, target;  // seconds after kLater; a target of 0 is missing (a dangling link)
    uint64_t newest;
    bool newer;  // than kLater + 5000
  };
  const Case cases[] = {
      {"neither changed", 100, 200, 200, false},
      {"the link pointed elsewhere", 7000, 200, 7000, true},
      {"the target edited", 100, 8000, 8000, true},
      {"a dangling link, by its own times", 7000, 0, 7000, true},
      {"a dangling link left alone", 100, 0, 100, false},
  };
  for (const Case& c : cases) {
    TempProject project;
    if (c.target != 0) {
      project.write("build/real.py", "");
      project.set_mtime("build/real.py", static_cast<time_t>(kLater + c.target));
    }
    project.symlink("build/real.py", "current.py");
    project.set_mtime("current.py", static_cast<time_t>(kLater + c.link));
    const ProbeResult probe = probe_latest_mtime(project.root(), kLater + 5000, std::nullopt);
    EXPECT_EQ(probe.newer, c.newer) << c.name;
    EXPECT_EQ(probe.newest.seconds, kLater + c.newest) << c.name;
  }
}

TEST(EntryStatus, OnlyALinkIsFollowed) {
  TempProject project;
  project.write("real.py", "x = 1\n");
  project.symlink("real.py", "link.py");
  project.symlink("missing.py", "dangling.py");
  const auto status = [&](const char* name) { return entry_status(AT_FDCWD, (project.root() / name).c_str()); };
  const std::optional<EntryStatus> plain = status("real.py");
  ASSERT_TRUE(plain && plain->target);
  EXPECT_TRUE(S_ISREG(plain->target->st_mode));
  EXPECT_FALSE(plain->link);
  const std::optional<EntryStatus> linked = status("link.py");
  ASSERT_TRUE(linked && linked->target && linked->link);
  EXPECT_EQ(linked->target->st_ino, plain->target->st_ino);
  EXPECT_TRUE(S_ISLNK(linked->link->st_mode));
  const std::optional<EntryStatus> dangling = status("dangling.py");
  ASSERT_TRUE(dangling && dangling->link);
  EXPECT_FALSE(dangling->target);
  EXPECT_FALSE(status("absent.py"));
}

TEST(ChangeTime, TheLaterOfTheModificationAndStatusChangeTimes) {
  struct Case {
    const char* name;
    struct timespec modified, status_changed;
    std::optional<FileTime> expected;
  };
  const Case cases[] = {
      {"modified last", {200, 5}, {100, 9}, FileTime{200, 5}},
      {"status changed last (renamed, copied keeping times)", {100, 9}, {200, 5}, FileTime{200, 5}},
      {"same second, by nanoseconds", {200, 5}, {200, 6}, FileTime{200, 6}},
      {"modification time before the epoch", {-5, 0}, {200, 5}, FileTime{200, 5}},
      {"change time unreadable", {200, 5}, {300, 1'000'000'000}, FileTime{200, 5}},
      {"neither readable", {-5, 0}, {-1, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    struct stat st{};
    st.st_mtim = c.modified;
    st.st_ctim = c.status_changed;
    EXPECT_EQ(change_time(st), c.expected) << c.name;
  }
}

TEST(ReadHorizon, TheStampNarrowsOnlyTheSecondAfterTheRecordedOne) {
  struct Case {
    const char* name;
    uint64_t second;
    std::optional<FileTime> stamp;
    FileTime mtime;
    bool newer;
  };
  const Case cases[] = {
      {"within the recorded second", 100, std::nullopt, {100, 999'999'999}, false},
      {"after it, without a stamp", 100, std::nullopt, {101, 0}, true},
      {"before the stamp, in its second", 100, FileTime{101, 500}, {101, 499}, false},
      {"at the stamp", 100, FileTime{101, 500}, {101, 500}, true},
      {"after the stamp", 100, FileTime{101, 500}, {101, 501}, true},
      {"a second after the stamp's", 100, FileTime{101, 500}, {102, 0}, true},
      {"a stamp two seconds on narrows nothing", 100, FileTime{102, 500}, {101, 0}, true},
      {"a stamp in the recorded second narrows nothing", 100, FileTime{100, 500}, {101, 0}, true},
      {"the recorded second decides below the stamp", 100, FileTime{101, 500}, {100, 700}, false},
      {"nothing is newer than the largest second", UINT64_MAX, FileTime{0, 1}, {UINT64_MAX, 1}, false},
      {"a whole-second time in the stamp's second", 100, FileTime{101, 500}, {101, 0}, true},
      {"a whole-second time before the stamp's second", 100, FileTime{101, 500}, {100, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadHorizon(c.second, c.stamp).is_newer(c.mtime), c.newer) << c.name;
}

TEST(ReadHorizon, InTheStampsSecondNanosecondsTellOnlyOnTheStampsDevice) {
  struct Case {
    const char* name;
    std::optional<dev_t> stamp_device, device;
    FileTime changed;
    bool newer;
  };
  const Case cases[] = {
      {"before the stamp on its device", 7, 7, {101, 499}, false},
      {"before the stamp on another device", 7, 8, {101, 499}, true},
      {"another device, before the stamp's second", 7, 8, {100, 999'999'999}, false},
      {"the stamp's device unknown", std::nullopt, 8, {101, 499}, false},
      {"the file's device unknown", 7, std::nullopt, {101, 499}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadHorizon(100, FileTime{101, 500}, c.stamp_device).is_newer(c.changed, c.device), c.newer) << c.name;
  }
}

TEST(ReadHorizon, ALinkIsNewerWhenItsOwnTimeOrItsTargetsIsEachOnItsDevice) {
  struct Dated {
    FileTime changed;
    dev_t device;
  };
  struct Case {
    const char* name;
    std::optional<Dated> target, link;
    FileTime changed;  // the later of the two
    bool newer;
  };
  const Case cases[] = {
      {"a plain file before the stamp", Dated{{101, 499}, 7}, std::nullopt, {101, 499}, false},
      {"a link and its target before the stamp", Dated{{50, 0}, 7}, Dated{{101, 499}, 7}, {101, 499}, false},
      {"a link pointed elsewhere after the stamp", Dated{{50, 0}, 7}, Dated{{101, 600}, 7}, {101, 600}, true},
      {"a target edited after the stamp", Dated{{101, 600}, 7}, Dated{{50, 0}, 7}, {101, 600}, true},
      {"a target on another device, in the stamp's second", Dated{{101, 400}, 8}, Dated{{101, 499}, 7}, {101, 499},
       true},
      {"a link on another device, in the stamp's second", Dated{{50, 0}, 7}, Dated{{101, 400}, 8}, {101, 400}, true},
      {"a dangling link after the stamp", std::nullopt, Dated{{101, 600}, 7}, {101, 600}, true},
  };
  const ReadHorizon horizon(100, FileTime{101, 500}, dev_t{7});
  const auto status_of = [](const std::optional<Dated>& dated) -> std::optional<struct stat> {
    if (!dated) return std::nullopt;
    struct stat st{};
    st.st_mtim = {static_cast<time_t>(dated->changed.seconds), static_cast<long>(dated->changed.nanoseconds)};
    st.st_ctim = {1, 0};
    st.st_dev = dated->device;
    return st;
  };
  for (const Case& c : cases) {
    const EntryStatus status{status_of(c.target), status_of(c.link)};
    EXPECT_EQ(change_time(status), c.changed) << c.name;
    EXPECT_EQ(horizon.is_newer(status), c.newer) << c.name;
  }
}

TEST(FileTimeText, NineDigitsOfNanosecondsRoundTrip) {
  EXPECT_EQ(format_file_time({1765620000, 250'000'000}), "1765620000.250000000");
  EXPECT_EQ(format_file_time({0, 7}), "0.000000007");
  for (FileTime time : {FileTime{1765620000, 250'000'000}, FileTime{0, 0}, FileTime{UINT64_MAX, 999'999'999}}) {
    EXPECT_EQ(parse_file_time(format_file_time(time)), time) << format_file_time(time);
  }
  for (const char* text : {"", "1765620000", "1765620000.25", "1765620000.2500000000", ".250000000", "+1.250000000",
                           "-1.250000000", "1.25000000x", "1x.250000000", "18446744073709551616.000000000",
                           "1.250000000 "}) {
    EXPECT_EQ(parse_file_time(text), std::nullopt) << "'" << text << "'";
  }
}

// The recording rule against the next check, on file systems that date writes by their own clock:
// in nanoseconds or in two-second steps, and by a clock ahead of or behind the local one. The
// edit lands before the scan's start, the scan then runs to its end, and another write lands
// after the start. Every such write must be newer to the next check; the unchanged edit must not
// be, once the file system's dates can tell it from a later write.
struct FileSystem {
  int64_t step_ns;    // how finely it dates files
  int64_t ahead_ms;   // its clock against the local one
  FileTime date(int64_t local_ms) const {
    const int64_t ns = (kBase * 1000 + local_ms + ahead_ms) * 1'000'000;
    const int64_t dated = ns / step_ns * step_ns;
    return {static_cast<uint64_t>(dated / 1'000'000'000), static_cast<uint32_t>(dated % 1'000'000'000)};
  }
  static constexpr int64_t kBase = 1'765'620'000;  // an even second
};

TEST(RecordableMtime, EveryWriteAfterTheStartIsNewerAtTheNextCheck) {
  constexpr int64_t kNano = 1, kWholeSecond = 1'000'000'000, kTwoSeconds = 2'000'000'000;
  struct Case {
    const char* name;
    FileSystem fs;
    int64_t edit_ms, start_ms, end_ms, write_ms;
    int64_t recorded;  // seconds after kBase
    bool edit_newer;   // whether the unchanged edit costs another scan
    int64_t index_step_ns = 0;  // how finely the index folder's file system dates; 0: as `fs`
  };
  const Case cases[] = {
      {"edit 20 ms before a scan in its second", {kNano, 0}, 300, 320, 800, 900, -1, false},
      {"scan ending in the next second", {kNano, 0}, 300, 320, 1400, 1500, -1, false},
      {"edit a second before the scan", {kNano, 0}, 300, 1320, 1800, 1900, 0, false},
      {"write landing at the scan's very start", {kNano, 0}, 300, 320, 800, 320, -1, false},
      {"write between scans, two seconds on", {kNano, 0}, 300, 320, 800, 2100, -1, false},
      {"two-second steps, edit in the scan's step", {kTwoSeconds, 0}, 300, 1320, 1800, 1900, -1, true},
      {"two-second steps, scan a step later", {kTwoSeconds, 0}, 300, 2320, 2800, 2900, 0, false},
      {"server clock 5 s ahead", {kNano, 5000}, 300, 320, 800, 900, 4, false},
      {"server clock 5 s behind", {kNano, -5000}, 300, 320, 800, 900, -6, false},
      {"two-second steps, clock 3 s behind", {kTwoSeconds, -3000}, 300, 320, 800, 900, -5, true},
      // The scan's start and end read S.0 from the index folder; the edit and the later write are
      // dated within S by the project's file system.
      {"index folder in whole seconds", {kNano, 0}, 300, 320, 800, 900, -1, true, kWholeSecond},
      {"index folder in whole seconds, scan ending a second on", {kNano, 0}, 300, 320, 1400, 1500, -1, true,
       kWholeSecond},
      {"index folder in whole seconds, edit a second before", {kNano, 0}, 300, 1320, 1800, 1900, 0, false,
       kWholeSecond},
  };
  for (const Case& c : cases) {
    const FileSystem index{c.index_step_ns == 0 ? c.fs.step_ns : c.index_step_ns, c.fs.ahead_ms};
    const FileTime started = index.date(c.start_ms);
    const FileTime edit = c.fs.date(c.edit_ms);
    const uint64_t recorded = recordable_mtime(edit, started, index.date(c.end_ms));
    EXPECT_EQ(static_cast<int64_t>(recorded) - FileSystem::kBase, c.recorded) << c.name;
    const ReadHorizon next(recorded, started);
    EXPECT_TRUE(next.is_newer(c.fs.date(c.write_ms))) << c.name;
    EXPECT_EQ(next.is_newer(edit), c.edit_newer) << c.name;
  }
}

TEST(RecordableMtime, OnlyAFileDatedAfterTheEndIsRecordedAsItIs) {
  struct Case {
    const char* name;
    FileTime newest;
    std::optional<FileTime> ended;
    uint64_t recorded;
  };
  const FileTime started{1000, 500};
  const Case cases[] = {
      {"older than the start's second is kept", {999, 900}, FileTime{1002, 0}, 999},
      {"the start's second before the stamp is not", {1000, 100}, FileTime{1002, 0}, 999},
      {"written during the scan", {1001, 0}, FileTime{1002, 0}, 999},
      {"at the end itself", {1002, 0}, FileTime{1002, 0}, 999},
      {"dated after the end is kept", {1002, 101}, FileTime{1002, 100}, 1002},
      {"an end on a whole second orders nothing in its second", {1002, 60'000'000}, FileTime{1002, 0}, 999},
      {"but puts a later second after itself", {1003, 0}, FileTime{1002, 0}, 1003},
      {"without an end nothing is dated after it", {9000, 0}, std::nullopt, 999},
      {"no file at all", {0, 0}, FileTime{1002, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(recordable_mtime(c.newest, started, c.ended), c.recorded) << c.name;
  EXPECT_EQ(recordable_mtime({0, 0}, {0, 0}, FileTime{0, 0}), 0u) << "a clock at the epoch";
}

}  // namespace
}  // namespace tovik::atlas
