// Opening project files through the access check: what is read is what was judged, whether the
// path is plain, goes through a link or climbs with "..", and only regular files come back.
#include "atlas/walk/checked_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/file_read.h"
#include "support/temp_tree.h"

namespace tovik::atlas::walk {
namespace {

namespace fs = std::filesystem;

// The file's content, "<denied>", or the I/O error's text.
std::string outcome(CheckedOpener& opener, const fs::path& path) {
  auto opened = opener.open(path);
  if (!opened) {
    if (std::holds_alternative<AccessDenied>(opened.error())) return "<denied>";
    return std::get<core::IoError>(opened.error()).to_string();
  }
  std::string text;
  auto read = core::read_rest(opened->fd.get(), opened->size, text);
  EXPECT_TRUE(read.has_value());
  return text;
}

TEST(CheckedOpener, JudgesTheFileThatWasOpened) {
  test_support::TempTree tree("proj");
  const fs::path root = tree.root();
  const fs::path outside = tree.root().parent_path() / "outside.py";
  std::ofstream(outside) << "outside\n";
  tree.write("app.py", "app\n");
  tree.write("pkg/mod.py", "mod\n");
  tree.write(".env", "KEY=1\n");
  tree.write("secrets/token.py", "token\n");
  tree.symlink("app.py", "alias.py");
  tree.symlink(".env", "env_alias.py");
  tree.symlink(outside.string(), "escape.py");
  tree.symlink("secrets", "plain_dir");
  tree.symlink(root.parent_path().string(), "up");
  tree.mkdir("folder.py");
  ASSERT_EQ(::mkfifo(tree.path("pipe.py").c_str(), 0600), 0);

  const core::SecurityConfig security;
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"app.py", "app\n"},
      {"pkg/mod.py", "mod\n"},
      {(root / "pkg/mod.py").string(), "mod\n"},        // absolute below the root
      {"pkg/../app.py", "app\n"},                        // ".." that stays inside
      {"../proj/app.py", "app\n"},
      {"alias.py", "app\n"},                             // a link to an allowed file inside
      {".env", "<denied>"},
      {"env_alias.py", "<denied>"},                      // a link to a denied file
      {"escape.py", "<denied>"},                         // a link out of the project
      {"plain_dir/token.py", "<denied>"},                // a folder link into a denied folder
      {"up/outside.py", "<denied>"},                     // a folder link out of the project
      {"../outside.py", "<denied>"},
      {outside.string(), "<denied>"},
      {"missing.py", "No such file or directory (os error 2)"},
      {"secrets/missing.py", "<denied>"},                // refused by name, never looked up
      {"folder.py", "Is a directory (os error 21)"},
      {"pipe.py", "not a regular file"},                 // neither waits for a writer nor reads
  };
  for (bool lookup_below_root : {true, false}) {
    CheckedOpener opener(root, security, lookup_below_root);
    for (const auto& c : cases) {
      EXPECT_EQ(outcome(opener, c.path), c.expected) << c.path << (lookup_below_root ? "" : " (longer way)");
    }
  }
}

TEST(CheckedOpener, SecuritySettingsApplyToTheRealPath) {
  test_support::TempTree tree("proj");
  tree.write("vault/data.py", "data\n");
  tree.write("notes.txt", "notes\n");
  tree.symlink("vault/data.py", "data.py");
  core::SecurityConfig security;
  security.denied_directories = {"vault"};
  security.strict_mode = true;
  security.allowed_extensions = {"py"};
  CheckedOpener opener(tree.root(), security);
  EXPECT_EQ(outcome(opener, "data.py"), "<denied>");
  EXPECT_EQ(outcome(opener, "vault/data.py"), "<denied>");
  EXPECT_EQ(outcome(opener, "notes.txt"), "<denied>");

  security.denied_directories.clear();
  CheckedOpener relaxed(tree.root(), security);
  EXPECT_EQ(outcome(relaxed, "data.py"), "data\n");
}

TEST(CheckedOpener, ReadCheckedUtf8Texts) {
  test_support::TempTree tree("proj");
  tree.write("ok.py", "x = 1\n");
  tree.write("bad.py", "x = '\xff'\n");
  tree.write(".env", "KEY=1\n");
  const core::SecurityConfig security;
  CheckedOpener opener(tree.root(), security);
  EXPECT_EQ(read_checked_utf8(opener, "ok.py").value(), "x = 1\n");
  EXPECT_EQ(read_checked_utf8(opener, "bad.py").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_checked_utf8(opener, tree.path(".env")).error(),
            "Access to '" + tree.path(".env").string() + "' is denied by security configuration");
}

}  // namespace
}  // namespace tovik::atlas::walk
