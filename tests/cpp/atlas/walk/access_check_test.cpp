// The file access check: the security rules on the path relative to the project root, and the
// confinement to the root after following links and "..".
#include "atlas/walk/access_check.h"

#include <gtest/gtest.h>

#include "walk_fixture.h"

namespace tovik::atlas::walk {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::LogCapture;

struct Case {
  const char* path;  // relative to the project root unless absolute
  bool allowed;
};

void expect_cases(const fs::path& root, const core::SecurityConfig& security, std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(is_file_allowed(root, security, c.path), c.allowed) << c.path;
}

TEST(AccessCheck, DefaultRulesJudgeDirectoriesExtensionsAndNames) {
  FixtureTree tree;
  const fs::path root = tree.mkdir("private/proj");  // the root's own components never count
  expect_cases(root, core::SecurityConfig{}, {
      {"src/auth.py", true},
      {"src/password_reset.py", false},        // "*password*" on the path
      {"app/credentials_store.py", false},
      {"config/password/x.py", false},         // a `*` crosses "/", so directories count too
      {"pkg/.env", false},                     // ".env" on the name
      {"pkg/.env.local", false},               // ".env.*"
      {"pkg/settings.env", true},
      {"certs/gen.py", false},                 // a denied directory
      {"app/certs.py", true},
      {"secrets", false},                      // the file name is a component too
      {".ssh/config", false},
      {"keys/server.pem", false},
      {"keys/server.PEM", true},               // case-sensitive
      {"keys/\xff.pem", false},                // a name that is not text keeps its text extension
      {"deploy/id_rsa.pub", false},
      {"a.py", true},
      {"README", true},
  });
  EXPECT_TRUE(is_file_allowed(root, core::SecurityConfig{}, root / "src/auth.py"));
  EXPECT_FALSE(is_file_allowed(root, core::SecurityConfig{}, root / "certs/gen.py"));
}

TEST(AccessCheck, StrictModeAllowsOnlyListedExtensions) {
  FixtureTree tree;
  core::SecurityConfig strict;
  strict.strict_mode = true;
  expect_cases(tree.root(), strict, {{"README", false}, {"a.cfg", false}, {"a.py", true}, {"docs/x.md", true},
                                     {".pyi", false}, {"a.", false},
                                     {"\xff.py", true}, {"a.\xff", false}});
  strict.allowed_extensions.clear();
  expect_cases(tree.root(), strict, {{"a.cfg", true}, {"README", true}});
}

TEST(AccessCheck, EmptyPatternListLeavesOnlyTheOtherRules) {
  FixtureTree tree;
  core::SecurityConfig security;
  security.denied_file_patterns.clear();
  expect_cases(tree.root(), security, {{"pkg/.env", true}, {"password.py", true}, {"certs/a.py", false},
                                       {"k.pem", false}});
}

TEST(AccessCheck, BadPatternFailsClosedWithAWarningOnlyWhenReached) {
  FixtureTree tree;
  core::SecurityConfig security;
  security.denied_file_patterns = {"*.secret", "[abc"};
  LogCapture log;
  EXPECT_FALSE(is_file_allowed(tree.root(), security, "x.secret"));
  EXPECT_FALSE(is_file_allowed(tree.root(), security, "certs/x.py"));
  EXPECT_TRUE(log.matching({"Invalid denied_file_pattern"}).empty());
  EXPECT_FALSE(is_file_allowed(tree.root(), security, "x.py"));
  EXPECT_EQ(log.matching({"tovik_atlas", "Invalid denied_file_pattern; failing closed", "[abc",
                      "Pattern syntax error near position 0: invalid range pattern"})
                .size(),
            1u);
}

TEST(AccessCheck, ChangedPatternListIsHonouredOnTheNextCall) {
  FixtureTree tree;
  core::SecurityConfig first;
  first.denied_file_patterns = {"*.secret"};
  core::SecurityConfig second;
  second.denied_file_patterns = {"*_private.py"};
  EXPECT_FALSE(is_file_allowed(tree.root(), first, "x.secret"));
  EXPECT_TRUE(is_file_allowed(tree.root(), first, "a_private.py"));
  EXPECT_TRUE(is_file_allowed(tree.root(), second, "x.secret"));
  EXPECT_FALSE(is_file_allowed(tree.root(), second, "a_private.py"));
  EXPECT_FALSE(is_file_allowed(tree.root(), first, "x.secret"));
}

TEST(AccessCheck, DeniesEverythingThatResolvesOutsideTheRoot) {
  FixtureTree tree;
  const fs::path root = tree.mkdir("proj");
  tree.write("proj/a.py");
  tree.write("proj/secrets/key.py");
  tree.write("outside/ok.py");
  tree.symlink(tree.path("outside/ok.py").string(), "proj/out_link.py");
  tree.symlink(tree.path("outside").string(), "proj/ext");
  tree.symlink("secrets/key.py", "proj/alias.py");
  tree.symlink("a.py", "proj/same.py");
  tree.symlink("../outside/not_yet.py", "proj/dangling_out.py");
  tree.symlink("missing.py", "proj/dangling_in.py");
  tree.symlink("loop_b.py", "proj/loop_a.py");
  tree.symlink("loop_a.py", "proj/loop_b.py");
  const std::string outside = tree.path("outside/ok.py").string();
  expect_cases(root, core::SecurityConfig{}, {
      {outside.c_str(), false},                 // absolute, unremarkable, but elsewhere
      {"/etc/hostname", false},
      {"../outside/ok.py", false},
      {"src/../../outside/ok.py", false},       // ".." past a missing directory still counts
      {"out_link.py", false},                   // a link leading out
      {"ext/ok.py", false},                     // a linked directory leading out
      {"dangling_out.py", false},               // a dangling link is judged by its target
      {"loop_a.py", false},                     // a link loop cannot be resolved
      {"alias.py", false},                      // judged where it leads: secrets/key.py
      {"same.py", true},
      {"dangling_in.py", true},
      {"src/../a.py", true},
      {"../proj/a.py", true},                   // leaves and comes back
      {"new/file.py", true},                    // need not exist
      {"", true},                               // the root itself
  });
}

}  // namespace
}  // namespace tovik::atlas::walk
