// Whole scans of small fixture projects: statistics, stored rows, dependency chains and auth tags,
// staleness metadata and scan runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "atlas/scan/git.h"
#include "scan_fixture.h"

namespace tovik::atlas {
namespace {

using testing::ScanFixture;
using Texts = std::vector<std::string>;

// A scan dates a file by the later of its modification and status-change times, and the kernel
// sets the change time to now whenever a test dates a file; tests that check the recorded time
// date their files in seconds after this moment (a time after the scan's end is recorded as it is).
const time_t kLater = std::time(nullptr) + 1'000'000;

constexpr std::string_view kDeps = R"(from fastapi import Depends, HTTPException
from fastapi.security import OAuth2PasswordBearer

oauth2 = OAuth2PasswordBearer(tokenUrl="token")


def get_db():
    return object()


def get_user(db=Depends(get_db)):
    if db is None:
        raise HTTPException(status_code=401)
    return db


class Auth:
    def check(self):
        raise HTTPException(status_code=403)
)";

constexpr std::string_view kRoutes = R"(from fastapi import APIRouter, Depends, Security
from .deps import get_user, oauth2

router = APIRouter(prefix="/api")


@router.get("/me")
async def me(user=Depends(get_user)):
    return user


@router.post("/token")
def token(key=Security(oauth2)):
    return key


@router.get("/open")
def open_route():
    return 1
)";

constexpr std::string_view kServices = R"(class UserService:
    def create_user(self):
        return helper()


class Admin:
    def create_user(self):
        return 2


def helper():
    return 1
)";

class ScanTest : public ScanFixture {};

TEST_F(ScanTest, IndexesAllowedFilesAndCountsFailures) {
  project.write("app/deps.py", kDeps);
  project.write("app/routes.py", kRoutes);
  project.write("app/services.py", kServices);
  project.write("app/broken.py", "def broken(:\n    pass\n");
  project.write("secrets/hidden_key.py", "def leaked():\n    pass\n");
  project.write(".venv/lib.py", "def vendored():\n    pass\n");

  ScanStats stats = scan_ok();
  EXPECT_EQ(stats.files_scanned, 4u);
  EXPECT_EQ(stats.files_parsed, 3u);
  EXPECT_EQ(stats.files_failed, 1u);
  EXPECT_EQ(stats.files_skipped, 0u);
  EXPECT_EQ(stats.files_cached, 0u);
  ASSERT_EQ(stats.failed_files.size(), 1u);
  EXPECT_EQ(stats.failed_files[0].path, project.root() / "app/broken.py");
  ASSERT_TRUE(stats.failed_files[0].error.has_value());
  EXPECT_NE(stats.failed_files[0].error->find("broken.py"), std::string::npos) << *stats.failed_files[0].error;

  // deps: get_db, get_user, Auth, Auth.check; routes: me, token, open_route; services: two classes,
  // two methods named alike and helper.
  const std::unordered_map<std::string, uint64_t> by_kind = {
      {"function", 3}, {"class", 3}, {"method", 3}, {"endpoint", 3}};
  EXPECT_EQ(stats.artifacts_by_kind, by_kind);
  EXPECT_EQ(stats.artifacts_found, 12u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM artifacts"), 12);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM artifacts WHERE file_path LIKE 'secrets/%'"), 0);

  // Same-named methods of two classes keep separate rows.
  ASSERT_TRUE(artifact("app.services.UserService.create_user"));
  ASSERT_TRUE(artifact("app.services.Admin.create_user"));
  EXPECT_EQ(artifact("app.services.Admin.create_user")->symbol_name, "create_user");
  // Call edges name their callers the same way.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM calls WHERE caller_qualified_name = "
                      "'app.services.UserService.create_user' AND callee_qualified_name = 'helper'"),
            1);

  auto me = artifact("app.routes.me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->kind, ArtifactKind::Endpoint);
  EXPECT_EQ(me->direct_dependencies, Texts{"get_user"});
  EXPECT_EQ(me->dependency_chain, (Texts{"get_user", "get_db"}));
  EXPECT_EQ(me->tags, (Texts{"http_get", "fastapi_route", "router_router", "auth_enforced", "auth_http_exception",
                             "auth_enforced_by:get_user"}));
  auto token = artifact("app.routes.token");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->security_dependencies, Texts{"oauth2"});
  EXPECT_TRUE(std::ranges::find(token->tags, "auth_security") != token->tags.end());
  EXPECT_TRUE(std::ranges::find(token->tags, "auth_enforced") != token->tags.end());
  auto open = artifact("app.routes.open_route");
  ASSERT_TRUE(open);
  EXPECT_TRUE(std::ranges::none_of(open->tags, [](const std::string& t) { return t.starts_with("auth_"); }));

  // The relative import resolves to the project file.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM imports WHERE source_file = 'app/routes.py' AND "
                      "import_name = 'app.deps.get_user' AND target_file = 'app/deps.py' AND import_type = 'relative'"),
            1);

  EXPECT_EQ(scan_runs(), 1);
  EXPECT_EQ(query_int("SELECT artifacts_found FROM scan_runs"), 12);
  EXPECT_EQ(query_int("SELECT files_scanned FROM scan_runs"), 4);
  EXPECT_EQ(query_int("SELECT files_failed FROM scan_runs"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM scan_runs WHERE status = 'completed' AND completed_at IS NOT NULL"), 1);
}

// Each rescan leaves exactly what it found: rows found again keep their identity, rows of a file
// that no longer has them, that is gone or newly ignored are deleted, and a file that fails to
// parse keeps its rows.
TEST_F(ScanTest, RescanReplacesWhatItFound) {
  project.write("a.py", "import os\n\n\ndef one():\n    two()\n\n\ndef two():\n    os.getcwd()\n");
  project.write("b.py", "import a\n\n\ndef three():\n    a.one()\n");
  project.write("c.py", "def four():\n    pass\n");
  scan_ok();
  auto rows = [&](const std::string& table, const std::string& columns) {
    std::vector<std::string> out;
    auto stmt = storage::testing::connection(engine().repository()).prepare("SELECT " + columns + " FROM " + table + " ORDER BY 1");
    EXPECT_TRUE(stmt.has_value());
    while (stmt && stmt->step().value_or(false)) out.emplace_back(stmt->column_text(0));
    return out;
  };
  auto artifacts = [&] { return rows("artifacts", "qualified_name || ' ' || id"); };
  auto calls = [&] { return rows("calls", "caller_qualified_name || '>' || callee_qualified_name || ' ' || id"); };
  auto imports = [&] { return rows("imports", "source_file || '>' || import_name || ' ' || created_at"); };

  // Unchanged: same ids and creation times; artifacts get a fresh updated_at, nothing else moves.
  exec("UPDATE artifacts SET updated_at = '2001-01-01 00:00:00', created_at = '2001-01-01 00:00:00'");
  exec("UPDATE imports SET created_at = '2001-01-01 00:00:00'");
  exec("UPDATE calls SET created_at = '2001-01-01 00:00:00'");
  const auto artifacts_before = artifacts();
  const auto calls_before = calls();
  const auto imports_before = imports();
  ScanStats again = scan_ok();
  EXPECT_EQ(artifacts(), artifacts_before);
  EXPECT_EQ(calls(), calls_before);
  EXPECT_EQ(imports(), imports_before);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM artifacts WHERE updated_at = '2001-01-01 00:00:00'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM artifacts WHERE created_at = '2001-01-01 00:00:00'"), 4);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM calls WHERE created_at = '2001-01-01 00:00:00'"), 3);
  EXPECT_EQ(again.artifacts_found, 4u);

  // Renamed: one becomes uno; two keeps its row.
  const int64_t two_id = query_int("SELECT id FROM artifacts WHERE qualified_name = 'a.two'");
  project.write("a.py", "import os\n\n\ndef uno():\n    two()\n\n\ndef two():\n    os.getcwd()\n");
  scan_ok();
  EXPECT_FALSE(artifact("a.one"));
  EXPECT_TRUE(artifact("a.uno"));
  EXPECT_EQ(query_int("SELECT id FROM artifacts WHERE qualified_name = 'a.two'"), two_id);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM calls WHERE caller_qualified_name = 'a.one'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM calls WHERE caller_qualified_name = 'a.uno'"), 1);

  // Deleted and newly ignored files lose their rows.
  std::filesystem::remove(project.root() / "b.py");
  project.write(".tovikignore", "c.py\n");
  ScanStats after = scan_ok();
  EXPECT_EQ(artifacts(), (std::vector<std::string>{"a.two " + std::to_string(two_id),
                                                    "a.uno " + std::to_string(query_int("SELECT id FROM artifacts WHERE qualified_name = 'a.uno'"))}));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM imports WHERE source_file = 'b.py'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM calls WHERE caller_file != 'a.py'"), 0);
  EXPECT_EQ(after.artifacts_found, 2u);

  // A syntax error keeps the file's rows as they were.
  const auto artifacts_kept = artifacts();
  const auto calls_kept = calls();
  const auto imports_kept = imports();
  project.write("a.py", "def uno(:\n");
  ScanStats broken = scan_ok();
  EXPECT_EQ(broken.files_failed, 1u);
  EXPECT_EQ(artifacts(), artifacts_kept);
  EXPECT_EQ(calls(), calls_kept);
  EXPECT_EQ(imports(), imports_kept);
  EXPECT_EQ(broken.artifacts_found, 2u);
  EXPECT_EQ(scan_runs(), 5);
}

// A changed edge keeps its identity: the same call site with another call type is updated in
// place, an import repeated on its line is stored once.
TEST_F(ScanTest, RescanUpdatesChangedRowsInPlace) {
  project.write("m.py", "import os, os\n\n\ndef f():\n    g()\n\n\ndef g():\n    return 1\n");
  scan_ok();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM imports"), 1);
  const int64_t call_id = query_int("SELECT id FROM calls WHERE callee_qualified_name = 'g'");
  const int64_t g_id = query_int("SELECT id FROM artifacts WHERE qualified_name = 'm.g'");
  project.write("m.py", "import os, os\n\n\nasync def f():\n    await g()\n\n\ndef g():\n    return 2\n");
  scan_ok();
  EXPECT_EQ(query_int("SELECT id FROM calls WHERE callee_qualified_name = 'g' AND call_type = 'async'"), call_id);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM calls"), 1);
  EXPECT_EQ(query_int("SELECT id FROM artifacts WHERE qualified_name = 'm.g'"), g_id);
  EXPECT_EQ(artifact("m.f")->kind, ArtifactKind::AsyncFunction);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM imports"), 1);
}

TEST_F(ScanTest, EmptyProjectStillRecordsARun) {
  project.write("README.md", "nothing to index\n");
  ScanStats stats = scan_ok();
  EXPECT_EQ(stats.files_scanned, 0u);
  EXPECT_EQ(stats.artifacts_found, 0u);
  EXPECT_TRUE(stats.artifacts_by_kind.empty());
  EXPECT_EQ(metadata("last_known_latest_mtime"), "0");
  EXPECT_EQ(scan_runs(), 1);
}

TEST_F(ScanTest, DuplicateQualifiedNamesAreMergedAndCountedOnce) {
  // Two top-level definitions of one name in one module: the later row wins.
  project.write("m.py", "def f():\n    return 1\n\n\ndef f():\n    return 2\n");
  ScanStats stats = scan_ok();
  EXPECT_EQ(stats.artifacts_by_kind.at("function"), 2u);
  EXPECT_EQ(stats.artifacts_found, 1u);
  EXPECT_EQ(query_int("SELECT line_start FROM artifacts WHERE qualified_name = 'm.f'"), 5);
}

TEST_F(ScanTest, StalenessMetadataCoversFilesTheProbeSees) {
  project.write("app/main.py", "def main():\n    pass\n");
  project.set_mtime("app/main.py", kLater + 1000);
  // Files the scan never indexes but the probe reaches: hidden, ignored by the filter, denied.
  project.write(".hidden/tool.py", "x = 1\n");
  project.set_mtime(".hidden/tool.py", kLater + 5000);
  project.write("secrets/conf.py", "x = 1\n");
  project.set_mtime("secrets/conf.py", kLater + 4000);
  project.write("build/gen.py", "x = 1\n");  // the probe skips build/ itself
  project.set_mtime("build/gen.py", kLater + 9000);
  scan_ok();
  EXPECT_EQ(metadata("last_known_latest_mtime"), std::to_string(kLater + 5000));
}

// The folder is recorded by identity: the project root's, not that of `.tovik` or of a folder
// the walk entered last, and not its path.
TEST_F(ScanTest, TheScannedFolderIsRecordedByDeviceAndInode) {
  project.write("app/main.py", "def main():\n    pass\n");
  scan_ok();
  struct stat root{};
  ASSERT_EQ(::stat(project.root().c_str(), &root), 0);
  EXPECT_EQ(metadata("scanned_folder"), std::to_string(root.st_dev) + ":" + std::to_string(root.st_ino));
}

TEST_F(ScanTest, GitCommitAndBranchAreRecordedWhenGitAnswers) {
  project.write("a.py", "def a():\n    pass\n");
  scan_ok();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM scan_runs WHERE git_commit IS NULL AND git_branch IS NULL"), 1);
  EXPECT_EQ(metadata("last_git_commit"), "");

  static constexpr std::string_view kInit[] = {
      "-c", "git init -q -b main . && git add a.py && "
            "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false commit -q -m init"};
  if (!scan::run_captured("sh", kInit, project.root())) GTEST_SKIP() << "git is not usable here";
  scan_ok();
  auto commit = scan::git_head_commit(project.root());
  ASSERT_TRUE(commit);
  EXPECT_EQ(metadata("last_git_commit"), *commit);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM scan_runs WHERE git_branch = 'main' AND length(git_commit) = 40"), 1);
}

}  // namespace
}  // namespace tovik::atlas

namespace tovik::atlas {
namespace {

TEST_F(ScanTest, EventsFollowTheScanSteps) {
  project.write("ok.py", "def f():\n    return 1\n\n\ndef f():\n    return 2\n");
  project.write("broken.py", "def broken(:\n");
  project.write("private/x.py", "y = 1\n");
  testing::LogLines log;
  scan_ok();
  const int denied = log.find({"Skipping file denied by security configuration during scan", "private/x.py"});
  const int found = log.find({"INFO", "Found security-allowed Python files", "file_count=2"});
  const int failed = log.find({"WARN", "Failed to parse file", "broken.py", "error="});
  const int stored = log.find({"INFO", "Stored imports and calls", "import_count=0", "call_count=0"});
  const int merged = log.find(
      {"Some artifacts had duplicate qualified_names and were merged", "processed=2", "stored=1", "duplicates=1"});
  const int done = log.find({"INFO", "Scan complete", "artifacts=1", "files_parsed=1", "files_failed=1", "duration_ms="});
  EXPECT_GE(denied, 0) << log.all();
  EXPECT_GT(found, denied) << log.all();
  EXPECT_GT(failed, found) << log.all();
  EXPECT_GT(stored, failed) << log.all();
  EXPECT_GT(merged, stored) << log.all();
  EXPECT_GT(done, merged) << log.all();
  EXPECT_EQ(log.count({"Processed artifacts", "count=2"}), 1u) << log.all();
}

}  // namespace
}  // namespace tovik::atlas

namespace tovik::atlas {
namespace {

TEST_F(ScanTest, WalkErrorEndsTheScanAndEveryQueryBeforeAnythingIsWritten) {
  project.write("a.py", "def a():\n    pass\n");
  // An unusable pattern in an ignore file above the root is an error of the walk itself.
  std::ofstream(project.root().parent_path() / ".ignore") << "[abc\n";
  auto scanned = engine().scan();
  ASSERT_FALSE(scanned.has_value());
  const auto* walk = scanned.error().get<core::atlas_errors::WalkError>();
  ASSERT_NE(walk, nullptr) << scanned.error().to_string();
  EXPECT_EQ(walk->path, project.root());

  auto found = engine().search("a", 10);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().is<core::atlas_errors::WalkError>());
  auto by_feature = engine().search_by_feature("function");
  ASSERT_FALSE(by_feature.has_value());
  EXPECT_EQ(scan_runs(), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM artifacts"), 0);
  EXPECT_EQ(metadata("last_known_latest_mtime"), "0");
}

TEST_F(ScanTest, FailedArtifactStoreLeavesNoRowsOfTheScan) {
  project.write("a.py", "def a():\n    pass\n");
  project.write("b.py", "def b():\n    pass\n");
  // A trigger that refuses one row makes the upsert fail midway.
  exec("CREATE TRIGGER refuse_b BEFORE INSERT ON artifacts WHEN NEW.symbol_name = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto scanned = engine().scan();
  ASSERT_FALSE(scanned.has_value());
  const auto* db = scanned.error().get<core::atlas_errors::Database>();
  ASSERT_NE(db, nullptr) << scanned.error().to_string();
  EXPECT_EQ(db->operation, "upsert_artifact");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM artifacts"), 0);
  EXPECT_EQ(scan_runs(), 0);
  EXPECT_EQ(metadata("last_known_latest_mtime"), "0");
}

// The rows, the staleness metadata and the scan-run row land together: a failure of the last
// writes takes back the rows too, so no index is left whose rows and metadata come from two scans.
TEST_F(ScanTest, FailureAfterTheRowsLeavesNoneOfTheScan) {
  project.write("a.py", "def a():\n    pass\n");
  project.set_mtime("a.py", kLater + 7000);
  struct Case {
    std::string_view refuse;
    std::string_view operation;
  };
  const Case cases[] = {
      {"BEFORE INSERT ON metadata WHEN NEW.key = 'last_known_latest_mtime'", "set_metadata"},
      {"BEFORE INSERT ON metadata WHEN NEW.key = 'scanned_folder'", "set_metadata"},
      {"BEFORE INSERT ON scan_runs", "record_scan_run"},
  };
  for (const Case& c : cases) {
    exec("CREATE TRIGGER refuse " + std::string(c.refuse) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto scanned = engine().scan();
    ASSERT_FALSE(scanned.has_value()) << c.operation;
    const auto* db = scanned.error().get<core::atlas_errors::Database>();
    ASSERT_NE(db, nullptr) << scanned.error().to_string();
    EXPECT_EQ(db->operation, c.operation);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM artifacts"), 0) << c.operation;
    EXPECT_EQ(scan_runs(), 0) << c.operation;
    EXPECT_EQ(metadata("last_known_latest_mtime"), "0") << c.operation;
    EXPECT_EQ(metadata("scanned_folder"), std::nullopt) << c.operation;
    exec("DROP TRIGGER refuse");
  }
  scan_ok();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM artifacts"), 1);
  EXPECT_EQ(metadata("last_known_latest_mtime"), std::to_string(kLater + 7000));
}

}  // namespace
}  // namespace tovik::atlas
