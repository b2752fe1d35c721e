// The comparison a staleness check makes in place of a scan when the index cannot be written, and
// the file rows of `files` it compares against.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "atlas/parser/source_text.h"
#include "atlas/scan/scan_metadata.h"
#include "scan_fixture.h"

namespace tovik::atlas {
namespace {

using testing::ScanFixture;
using testing::TempProject;
using How = ChangedFile::How;

constexpr std::string_view kA = "def a():\n    return 1\n";
constexpr std::string_view kB = "def b():\n    return 2\n";
constexpr std::string_view kC = "class C:\n    pass\n";

class ChangedFilesTest : public ScanFixture {
 protected:
  void SetUp() override {
    project.write("app/a.py", kA);
    project.write("app/b.py", kB);
    project.write("c.py", kC);
    project.backdate();
    scan_ok();
  }

  FileComparison compare() {
    auto compared = engine().compare_files(scan::stored_read_horizon(engine().repository()));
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

struct ComparisonCase {
  const char* name;
  std::function<void(TempProject&, ScanFixture&)> change;
  /// The file named, and how; none when the index still answers as a rescan would.
  std::optional<ChangedFile> expected;
  /// Files read to tell, when the comparison ends without a changed file.
  uint64_t files_hashed = 0;
};

TEST_F(ChangedFilesTest, OnlyAChangedContentMakesTheIndexStale) {
  const ComparisonCase cases[] = {
      {"nothing changed", [](TempProject&, ScanFixture&) {}, std::nullopt, 0},
      {"times moved alone (chmod)",
       [](TempProject& p, ScanFixture&) {
         ::chmod(p.path("app/a.py").c_str(), 0600);
         ::chmod(p.path("c.py").c_str(), 0600);
       },
       std::nullopt, 2},
      {"times moved alone (dated ahead)",
       [](TempProject& p, ScanFixture&) { p.set_mtime("app/b.py", std::time(nullptr) + 1000); }, std::nullopt, 1},
      {"content changed, size kept",
       [](TempProject& p, ScanFixture&) { p.write("app/b.py", "def z():\n    return 2\n"); },
       ChangedFile{"app/b.py", How::Changed}},
      {"file added", [](TempProject& p, ScanFixture&) { p.write("app/new.py", "x = 1\n"); },
       ChangedFile{"app/new.py", How::NotIndexed}},
      {"file deleted", [](TempProject& p, ScanFixture&) { std::filesystem::remove(p.path("c.py")); },
       ChangedFile{"c.py", How::Removed}},
      {"file renamed",
       [](TempProject& p, ScanFixture&) { std::filesystem::rename(p.path("c.py"), p.path("app/c.py")); },
       ChangedFile{"app/c.py", How::NotIndexed}},
  };
  for (const ComparisonCase& c : cases) {
    SCOPED_TRACE(c.name);
    project.write("app/a.py", kA);
    project.write("app/b.py", kB);
    project.write("c.py", kC);
    std::filesystem::remove(project.path("app/new.py"));
    std::filesystem::remove(project.path("app/c.py"));
    project.backdate();
    scan_ok();
    c.change(project, *this);
    const FileComparison found = compare();
    ASSERT_EQ(found.changed.has_value(), c.expected.has_value())
        << (found.changed ? found.changed->path : std::string("none"));
    if (c.expected) {
      EXPECT_EQ(found.changed->path, c.expected->path);
      EXPECT_EQ(found.changed->how, c.expected->how);
    } else {
      EXPECT_EQ(found.files_hashed, c.files_hashed);
    }
  }
}

TEST_F(ChangedFilesTest, ALinkPointedElsewhereIsComparedByWhatItLeadsToNow) {
  project.write("one.txt", kA);
  project.write("same.txt", kA);
  project.write("other.txt", kB);
  std::filesystem::create_symlink("one.txt", project.path("cur.py"));
  project.backdate();
  scan_ok();
  auto repoint = [&](const char* target) {
    std::filesystem::remove(project.path("cur.py"));
    std::filesystem::create_symlink(target, project.path("cur.py"));
  };
  repoint("same.txt");
  FileComparison found = compare();
  EXPECT_FALSE(found.changed.has_value()) << found.changed->path;
  EXPECT_EQ(found.files_hashed, 1u);
  repoint("other.txt");
  found = compare();
  ASSERT_TRUE(found.changed.has_value());
  EXPECT_EQ(found.changed->path, "cur.py");
  EXPECT_EQ(found.changed->how, How::Changed);
}

TEST_F(ChangedFilesTest, AnIndexWithoutFileRowsLacksTheFirstWalkedFile) {
  // What an index written by an older build holds: rows, but no content hashes.
  exec("DELETE FROM files");
  const FileComparison found = compare();
  ASSERT_TRUE(found.changed.has_value());
  EXPECT_EQ(found.changed->how, How::NotIndexed);
  EXPECT_TRUE(found.changed->path == "app/a.py" || found.changed->path == "app/b.py" || found.changed->path == "c.py")
      << found.changed->path;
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
  project.write("app/b.py", kBroken);
  project.write("c.py", "x = '\xff'\n");
  project.write("d.py", "y = 1\n");
  project.backdate();
  const ScanStats stats = scan_ok();
  EXPECT_EQ(stats.files_failed, 2u);

  EXPECT_EQ(query_int("SELECT COUNT(*) FROM files WHERE last_scanned = '2000-01-01 00:00:00'"), 0);
  EXPECT_EQ(stored_text("SELECT hash FROM files WHERE path = 'app/a.py'"), parser::sha256_hex(kEdited));
  EXPECT_EQ(query_int("SELECT artifact_count FROM files WHERE path = 'app/a.py'"), 2);
  EXPECT_EQ(stored_text("SELECT parse_status FROM files WHERE path = 'app/b.py'"), "failed");
  EXPECT_EQ(stored_text("SELECT hash FROM files WHERE path = 'app/b.py'"), parser::sha256_hex(kBroken));
  EXPECT_EQ(query_int("SELECT artifact_count FROM files WHERE path = 'app/b.py'"), 1);
  EXPECT_EQ(query_int("SELECT error_message IS NOT NULL FROM files WHERE path = 'app/b.py'"), 1);
  EXPECT_EQ(stored_text("SELECT hash FROM files WHERE path = 'c.py'"), "");
  EXPECT_EQ(stored_text("SELECT parse_status FROM files WHERE path = 'c.py'"), "failed");

  // A rescan of the same bytes rewrites no row, and a deleted file's row goes.
  exec("UPDATE files SET last_scanned = '2000-01-01 00:00:00'");
  std::filesystem::remove(project.path("d.py"));
  scan_ok();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM files WHERE last_scanned = '2000-01-01 00:00:00'"), 3);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM files"), 3);

  // The failed files compare as read: a rescan would keep the same rows.
  for (const char* file : {"app/b.py", "c.py"}) ::chmod(project.path(file).c_str(), 0600);
  const FileComparison found = compare();
  EXPECT_FALSE(found.changed.has_value()) << found.changed->path;
  EXPECT_EQ(found.files_hashed, 2u);
  project.write("app/b.py", "def b(:\n  # still broken, other bytes\n");
  EXPECT_EQ(compare().changed.value_or(ChangedFile{}).path, "app/b.py");
}

TEST_F(ChangedFilesTest, AFileMetAgainUnchangedIsNotReadAgainButAWriteIsSeen) {
  ::chmod(project.path("app/a.py").c_str(), 0600);
  ::chmod(project.path("c.py").c_str(), 0600);
  // A hash is kept only for times a whole second before the comparison.
  EXPECT_EQ(compare().files_hashed, 2u);
  EXPECT_EQ(compare().files_hashed, 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(compare().files_hashed, 2u);
  const FileComparison again = compare();
  EXPECT_FALSE(again.changed.has_value());
  EXPECT_EQ(again.files_hashed, 0u);
  // The same size, written now: its status moved, so it is read again.
  project.write("c.py", "class D:\n    pass\n");
  const FileComparison written = compare();
  EXPECT_EQ(written.changed.value_or(ChangedFile{}).path, "c.py");
  EXPECT_EQ(written.files_hashed, 1u);
}

}  // namespace
}  // namespace tovik::atlas
