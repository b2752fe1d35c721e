// The comparison a staleness check makes in place of a scan when the index cannot be written, and
// the file rows of `files` it compares against. Which statuses are settled enough to keep a hash
// for is passed in (`FileSystemTimes`), so that nothing here waits for a clock.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "atlas/parser/source_text.h"
#include "scan_fixture.h"
#include "support/temp_tree.h"
#include "vurav_access.h"

namespace tovik::atlas {
namespace {

using testing::ScanFixture;
using testing::TempProject;
using How = ChangedFile::How;

// The same length, so that a swap keeps every size.
constexpr std::string_view kA = "def a():\n    return 1\n";
constexpr std::string_view kB = "def b():\n    return 2\n";
constexpr std::string_view kC = "class C:\n    pass\n";
// 2300-01-01, past what nanoseconds since the epoch hold in 64 bits.
constexpr time_t kYear2300 = 10'413'792'000;

class ChangedFilesTest : public ScanFixture {
 protected:
  void SetUp() override { reset_files(); }

  void reset_files() {
    project.write("app/a.py", kA);
    project.write("lib/a.py", kB);
    project.write("c.py", kC);
    project.backdate();
    scan_ok();
  }

  /// Times the project's file system had reached: none, or one past every file's.
  FileSystemTimes reached(bool far_ahead) {
    FileSystemTimes times;
    struct stat st{};
    if (far_ahead && ::stat(project.root().c_str(), &st) == 0) times.reached(st.st_dev, FileTime{UINT64_MAX, 0});
    return times;
  }

  FileComparison compare(bool settled = false) {
    auto compared = testing::VuravAccess::compare_files(engine(), reached(settled));
    EXPECT_TRUE(compared.has_value()) << (compared ? "" : compared.error().to_string());
    return compared ? *compared : FileComparison{};
  }

  std::optional<std::string> stored_text(const std::string& sql) {
    auto stmt = storage::testing::connection(engine().repository()).prepare(sql);
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return std::string(stmt->column_text(0));
  }
};

void set_times(const TempProject& project, std::string_view relative, time_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, project.path(relative).c_str(), times, 0), 0);
}

struct ComparisonCase {
  const char* name;
  std::function<void(TempProject&)> change;
  /// The files that may be named (walk order decides between equals), and how; none when the
  /// index still answers as a rescan would.
  std::vector<std::string> paths;
  How how = How::Changed;
};

TEST_F(ChangedFilesTest, OnlyAFileARescanWouldReadOtherwiseMakesTheIndexStale) {
  const auto swap_folders = [](TempProject& p) {
    std::filesystem::rename(p.path("app"), p.path("t"));
    std::filesystem::rename(p.path("lib"), p.path("app"));
    std::filesystem::rename(p.path("t"), p.path("lib"));
  };
  const ComparisonCase cases[] = {
      {"nothing changed", [](TempProject&) {}, {}},
      {"times moved alone (chmod)",
       [](TempProject& p) {
         ::chmod(p.path("app/a.py").c_str(), 0600);
         ::chmod(p.path("c.py").c_str(), 0600);
       },
       {}},
      {"dated after 2262, content kept", [](TempProject& p) { set_times(p, "c.py", kYear2300, 5); },
       {}},
      {"dated after 2262, content changed",
       [](TempProject& p) {
         p.write("c.py", "class D:\n    pass\n");
         set_times(p, "c.py", kYear2300, 5);
       },
       {"c.py"}},
      {"content changed, size and times kept",
       [](TempProject& p) {
         struct stat before{};
         ::stat(p.path("lib/a.py").c_str(), &before);
         p.write("lib/a.py", "def z():\n    return 2\n");
         set_times(p, "lib/a.py", before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
       },
       {"lib/a.py"}},
      // The files keep their times and sizes; only the folders holding them moved.
      {"folders swapped", swap_folders, {"app/a.py", "lib/a.py"}},
      {"file added", [](TempProject& p) { p.write("app/new.py", "x = 1\n"); }, {"app/new.py"},
       How::NotIndexed},
      {"file deleted", [](TempProject& p) { std::filesystem::remove(p.path("c.py")); }, {"c.py"},
       How::Removed},
      {"file renamed",
       [](TempProject& p) { std::filesystem::rename(p.path("c.py"), p.path("app/c.py")); },
       {"app/c.py"}, How::NotIndexed},
      // A rescan passes over what is no regular file, and drops the rows of the file it replaced.
      {"file replaced by a FIFO",
       [](TempProject& p) {
         std::filesystem::remove(p.path("c.py"));
         ASSERT_EQ(::mkfifo(p.path("c.py").c_str(), 0644), 0);
       },
       {"c.py"}, How::Removed},
      {"file replaced by a dangling link",
       [](TempProject& p) {
         std::filesystem::remove(p.path("c.py"));
         std::filesystem::create_symlink("nowhere.txt", p.path("c.py"));
       },
       {"c.py"}, How::Removed},
  };
  for (const ComparisonCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* gone : {"app", "lib", "app/new.py", "app/c.py", "c.py"}) std::filesystem::remove_all(project.path(gone));
    reset_files();
    // A new engine has found no hash yet: every file is read, whatever its times.
    reopen();
    c.change(project);
    for (bool again : {false, true}) {
      SCOPED_TRACE(again ? "met again" : "first comparison");
      const FileComparison found = compare(/*settled=*/true);
      EXPECT_FALSE(found.unhashed_index);
      ASSERT_EQ(found.changed.has_value(), !c.paths.empty()) << (found.changed ? found.changed->path : "none");
      if (found.changed) {
        EXPECT_NE(std::ranges::find(c.paths, found.changed->path), c.paths.end()) << found.changed->path;
        EXPECT_EQ(found.changed->how, c.how);
      } else {
        // Read once, then known by their statuses.
        EXPECT_EQ(found.files_hashed, again ? 0u : 3u);
      }
    }
  }
}

TEST_F(ChangedFilesTest, AStoredPathIsMetOnceHoweverManyWalkedNamesReadAsIt) {
  // Both names read as "x\uFFFD.py": the index holds one path for the two files.
  project.write("x\xff.py", kC);
  project.write("x\xef\xbf\xbd.py", kC);
  project.backdate();
  scan_ok();
  EXPECT_FALSE(compare().changed.has_value());
  std::filesystem::remove(project.path("app/a.py"));
  const FileComparison found = compare();
  ASSERT_TRUE(found.changed.has_value());
  EXPECT_EQ(found.changed->path, "app/a.py");
  EXPECT_EQ(found.changed->how, How::Removed);
}

TEST_F(ChangedFilesTest, NamesThatReadAlikeAreJudgedByTheFileWhoseRowARescanStores) {
  // Both read as "x\uFFFD.py", with different contents: the scan keeps one row for the path.
  const std::string names[] = {"x\xff.py", "x\xef\xbf\xbd.py"};
  project.write(names[0], kA);
  project.write(names[1], kB);
  project.backdate();
  scan_ok();
  // The row is that of the last of them in walk order, whichever the file system lists last.
  const std::vector<std::string> walked = testing::VuravAccess::walk(engine());
  std::vector<std::string> twins;
  for (const std::string& path : walked) {
    for (const std::string& name : names) {
      if (std::filesystem::path(path).filename() == name) twins.push_back(name);
    }
  }
  ASSERT_EQ(twins.size(), 2u);
  const std::string& stored = twins.back();
  const std::string stored_path = "x\xef\xbf\xbd.py";
  EXPECT_EQ(stored_text("SELECT hash FROM files WHERE path = '" + stored_path + "'"),
            parser::sha256_hex(stored == names[0] ? kA : kB));

  FileComparison found = compare();
  EXPECT_FALSE(found.changed.has_value()) << found.changed->path;
  EXPECT_EQ(found.files_hashed, 4u);  // three files and the one that stands for the shared path

  project.write(stored, "def s():\n    return 6\n");
  found = compare();
  ASSERT_TRUE(found.changed.has_value());
  EXPECT_EQ(found.changed->path, stored_path);
  EXPECT_EQ(found.changed->how, How::Changed);
}

TEST_F(ChangedFilesTest, AFileThatCannotBeReadIsNamedWithTheReason) {
  // Root reads every file whatever its mode: the comparison then checks as another user would
  // (the file system user id alone changes, for this thread only), through folders anyone may enter.
  for (const std::filesystem::path& folder : {project.root().parent_path(), project.root()}) {
    ::chmod(folder.c_str(), 0755);
  }
  ::chmod(project.path("c.py").c_str(), 0);
  const uid_t previous = ::geteuid() == 0 ? ::setfsuid(65534) : ::geteuid();
  const FileComparison found = compare();
  if (::geteuid() == 0) ::setfsuid(previous);
  ASSERT_TRUE(found.changed.has_value());
  EXPECT_EQ(found.changed->path, "c.py");
  EXPECT_EQ(found.changed->how, How::Unreadable);
  EXPECT_NE(found.changed->reason.find("Permission denied"), std::string::npos) << found.changed->reason;
  EXPECT_EQ(read_only_stale_error("/p/.tovik/atlas.sqlite", *found.changed).to_string(),
            "Database error in ensure_indexed: the index '/p/.tovik/atlas.sqlite' is read-only and stale: 'c.py' cannot "
            "be read: " + found.changed->reason);
}

TEST_F(ChangedFilesTest, ALinkPointedElsewhereIsComparedByWhatItLeadsToNow) {
  project.write("one.txt", kA);
  project.write("same.txt", kA);
  project.write("other.txt", kB);
  std::filesystem::create_symlink("one.txt", project.path("cur.py"));
  project.backdate();
  scan_ok();
  EXPECT_EQ(compare(true).files_hashed, 4u);
  auto repoint = [&](const char* target) {
    std::filesystem::remove(project.path("cur.py"));
    std::filesystem::create_symlink(target, project.path("cur.py"));
  };
  repoint("same.txt");
  FileComparison found = compare(true);
  EXPECT_FALSE(found.changed.has_value()) << found.changed->path;
  EXPECT_EQ(found.files_hashed, 1u);
  repoint("other.txt");
  found = compare(true);
  ASSERT_TRUE(found.changed.has_value());
  EXPECT_EQ(found.changed->path, "cur.py");
  EXPECT_EQ(found.changed->how, How::Changed);
}

TEST_F(ChangedFilesTest, AnIndexWithArtifactsButNoFileRowsWasWrittenBeforeFilesWereHashed) {
  // What an index written by an older build holds: rows, but no content hashes.
  exec("DELETE FROM files");
  FileComparison found = compare();
  EXPECT_TRUE(found.unhashed_index);
  EXPECT_FALSE(found.changed.has_value());
  // Without artifacts either, a file is simply new.
  exec("DELETE FROM artifacts");
  found = compare();
  EXPECT_FALSE(found.unhashed_index);
  ASSERT_TRUE(found.changed.has_value());
  EXPECT_EQ(found.changed->how, How::NotIndexed);
}

TEST_F(ChangedFilesTest, FileRowsHoldWhatTheScanReadAndOnlyChangedRowsAreRewritten) {
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM files"), 3);
  EXPECT_EQ(stored_text("SELECT hash FROM files WHERE path = 'app/a.py'"), parser::sha256_hex(kA));
  EXPECT_EQ(query_int("SELECT artifact_count FROM files WHERE path = 'app/a.py'"), 1);
  EXPECT_EQ(query_int("SELECT line_count FROM files WHERE path = 'c.py'"), 2);
  exec("UPDATE files SET last_scanned = '2000-01-01 00:00:00'");

  // One file edited, one broken, one no longer text; the broken ones keep their artifacts.
  constexpr std::string_view kEdited = "def a():\n    return 10\n\n\ndef a2():\n    pass\n";
  constexpr std::string_view kBroken = "def b(:\n";
  project.write("app/a.py", kEdited);
  project.write("lib/a.py", kBroken);
  project.write("c.py", "x = '\xff'\n");
  project.write("d.py", "y = 1\n");
  project.backdate();
  const ScanStats stats = scan_ok();
  EXPECT_EQ(stats.files_failed, 2u);

  EXPECT_EQ(query_int("SELECT COUNT(*) FROM files WHERE last_scanned = '2000-01-01 00:00:00'"), 0);
  EXPECT_EQ(stored_text("SELECT hash FROM files WHERE path = 'app/a.py'"), parser::sha256_hex(kEdited));
  EXPECT_EQ(query_int("SELECT artifact_count FROM files WHERE path = 'app/a.py'"), 2);
  EXPECT_EQ(stored_text("SELECT parse_status FROM files WHERE path = 'lib/a.py'"), "failed");
  EXPECT_EQ(stored_text("SELECT hash FROM files WHERE path = 'lib/a.py'"), parser::sha256_hex(kBroken));
  EXPECT_EQ(query_int("SELECT artifact_count FROM files WHERE path = 'lib/a.py'"), 1);
  EXPECT_EQ(query_int("SELECT error_message IS NOT NULL FROM files WHERE path = 'lib/a.py'"), 1);
  EXPECT_EQ(stored_text("SELECT hash FROM files WHERE path = 'c.py'"), "");
  EXPECT_EQ(stored_text("SELECT parse_status FROM files WHERE path = 'c.py'"), "failed");

  // A rescan of the same bytes rewrites no row, and a deleted file's row goes.
  exec("UPDATE files SET last_scanned = '2000-01-01 00:00:00'");
  std::filesystem::remove(project.path("d.py"));
  scan_ok();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM files WHERE last_scanned = '2000-01-01 00:00:00'"), 3);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM files"), 3);

  // The failed files compare as read: a rescan would keep the same rows.
  const FileComparison found = compare();
  EXPECT_FALSE(found.changed.has_value()) << found.changed->path;
  EXPECT_EQ(found.files_hashed, 3u);
  project.write("lib/a.py", "def b(:\n  # still broken, other bytes\n");
  EXPECT_EQ(compare().changed.value_or(ChangedFile{}).path, "lib/a.py");
}

TEST_F(ChangedFilesTest, AHashIsKeptOnlyForAStatusSettledByTheFileSystemsTime) {
  // Nothing known to lie before the file system's time: each comparison reads every file.
  EXPECT_EQ(compare().files_hashed, 3u);
  EXPECT_EQ(compare().files_hashed, 3u);
  // Once the file system's time has passed them, the hashes are kept and the files not read again.
  EXPECT_EQ(compare(true).files_hashed, 3u);
  EXPECT_EQ(compare(true).files_hashed, 0u);
  // The same size, written now: its status moved, so it is read again.
  project.write("c.py", "class D:\n    pass\n");
  const FileComparison written = compare(true);
  EXPECT_EQ(written.changed.value_or(ChangedFile{}).path, "c.py");
  EXPECT_EQ(written.files_hashed, 1u);
  // An index that now stores that content answers from the kept hash, without reading.
  scan_ok();
  FileComparison rescanned = compare(true);
  EXPECT_FALSE(rescanned.changed.has_value());
  EXPECT_EQ(rescanned.files_hashed, 0u);
  // The stored hashes are loaded again whenever the index changed: a kept hash stands for the
  // file's content, not for what the index stores.
  exec("UPDATE files SET hash = 'other' WHERE path = 'c.py'");
  rescanned = compare(true);
  EXPECT_EQ(rescanned.changed.value_or(ChangedFile{}).path, "c.py");
  EXPECT_EQ(rescanned.files_hashed, 0u);
}

// Synthetic statuses: which change times a time reached on a file system settles.
TEST(FileSystemTimesTest, SettlesChangeTimesBeforeTheTimeReachedOnTheirOwnDevice) {
  const auto status_of = [](dev_t device, time_t changed, long nanoseconds) {
    struct stat st{};
    st.st_dev = device;
    st.st_ctim = {changed, nanoseconds};
    st.st_mtim = {kYear2300, 0};  // never consulted: any program may set it
    return st;
  };
  FileSystemTimes times;
  times.reached(1, FileTime{100, 500});
  times.saw(EntryStatus{status_of(2, 50, 0), std::nullopt});
  struct Case {
    const char* name;
    EntryStatus status;
    bool settled;
  };
  const Case cases[] = {
      {"before, same device", {status_of(1, 100, 499), std::nullopt}, true},
      {"at the time reached", {status_of(1, 100, 500), std::nullopt}, false},
      {"after it", {status_of(1, 101, 0), std::nullopt}, false},
      {"another device's time", {status_of(3, 10, 0), std::nullopt}, false},
      {"a seen change time settles only earlier ones", {status_of(2, 49, 999'999'999), std::nullopt}, true},
      {"the newest one seen is not settled", {status_of(2, 50, 0), std::nullopt}, false},
      {"a link settled, its target not", {status_of(1, 101, 0), status_of(1, 10, 0)}, false},
      {"a target settled, its link not", {status_of(1, 10, 0), status_of(1, 101, 0)}, false},
      {"both settled", {status_of(1, 10, 0), status_of(2, 10, 0)}, true},
      {"a change time before the epoch", {status_of(1, -5, 0), std::nullopt}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(times.settled(c.status), c.settled) << c.name;
}

TEST(FileIdentityTest, TimesAfter2262AreComparedToTheNanosecond) {
  struct stat st{};
  st.st_mtim = {kYear2300, 7};
  st.st_ctim = {kYear2300, 7};
  const FileIdentity first = FileIdentity::of(EntryStatus{st, std::nullopt});
  EXPECT_EQ(FileIdentity::of(EntryStatus{st, std::nullopt}), first);
  for (struct timespec other : {timespec{kYear2300, 8}, timespec{kYear2300 + 1, 7}, timespec{-kYear2300, 7}}) {
    struct stat moved = st;
    moved.st_mtim = other;
    EXPECT_NE(FileIdentity::of(EntryStatus{moved, std::nullopt}), first) << other.tv_sec << "." << other.tv_nsec;
  }
}

}  // namespace
}  // namespace tovik::atlas
