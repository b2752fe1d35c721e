// HEAD read from the repository's files: in every plain repository shape it answers by itself, and
// exactly what `git rev-parse HEAD` answers; in the shapes it leaves to git, git answers.
#include "atlas/scan/head_commit.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "atlas/scan/git.h"
#include "atlas/scan/git_repo_files.h"
#include "temp_project.h"

namespace tovik::atlas::scan {
namespace {

using testing::TempProject;

// Same probe as in the git tests: with no runnable git, each test skips.
bool have_git() {
  static constexpr std::string_view kArgs[] = {"--version"};
  return run_captured("git", kArgs, "/").has_value();
}

// Runs a shell script in `dir`; git commits need no user configuration.
void sh(const std::filesystem::path& dir, const std::string& script) {
  // GIT_CONFIG_NOSYSTEM keeps the system config out, and HOME set to the working folder makes `git
  // config --global` write inside the temporary folder rather than the real home.
  const std::string full =
      "export GIT_CONFIG_NOSYSTEM=1 HOME=\"$PWD\"; git config --global user.name t && "
      "git config --global user.email t@e && git config --global commit.gpgsign false && " +
      script;
  const std::string_view args[] = {"-c", full};
  // An ASSERT inside a void helper leaves only the helper, so a failed script marks the test
  // failed while the caller goes on.
  ASSERT_TRUE(run_captured("sh", args, dir).has_value()) << script;
}

// Two commits make HEAD~1 exist for the detached and worktree cases; the `cd repo` makes every
// command appended to this script run inside repo, so paths like .git/HEAD are relative to it.
constexpr const char* kRepo = "git init -q -b main repo && cd repo && echo 1 > a.py && git add a.py && "
                              "git commit -q -m one && echo 2 > a.py && git commit -q -am two";

TEST(HeadCommit, PlainRepositoriesAreReadWithoutGitAndAgreeWithIt) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char* name;
    std::string script;
    /// The project root, relative to the temporary folder.
    std::string root;
    bool has_commit;
  };
  // The subfolder case makes the reader look upward from the root; `../wt` places the linked
  // worktree beside repo in the temporary folder.
  const std::vector<Case> cases = {
      {"branch in a loose ref", kRepo, "repo", true},
      {"branch in packed-refs", std::string(kRepo) + " && git pack-refs --all", "repo", true},
      {"detached HEAD", std::string(kRepo) + " && git checkout -q --detach HEAD~1", "repo", true},
      {"unborn branch", "git init -q -b main repo && echo 1 > repo/a.py", "repo", false},
      {"root below the top of the repository", std::string(kRepo) + " && mkdir -p pkg/sub", "repo/pkg/sub", true},
      {"linked worktree", std::string(kRepo) + " && git worktree add -q ../wt HEAD~1", "wt", true},
      {"no repository", "mkdir plain", "plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject dir;
    sh(dir.root(), c.script);
    const std::filesystem::path root = dir.root() / c.root;
    // Each repository shape is checked three ways: the file reader must answer by itself, agree
    // with git, and head_commit must give that same answer.
    const std::optional<std::string> from_git = git_head_commit(root);
    auto files = read_head_from_files(root);
    ASSERT_TRUE(std::holds_alternative<HeadFromFiles>(files));
    EXPECT_EQ(std::get<HeadFromFiles>(files).commit, from_git);
    // The unborn branch and the plain folder both give no commit, from git and from the files
    // alike.
    EXPECT_EQ(from_git.has_value(), c.has_commit);
    EXPECT_EQ(head_commit(root), from_git);
  }
}

TEST(HeadCommit, UnusualRepositoriesAreLeftToGit) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char* name;
    std::string script;
    std::string root;
  };
  // printf writes the HEAD line without its newline, and a root inside .git is not a work tree;
  // each of these is handed to git.
  const std::vector<Case> cases = {
      {"repository extensions", std::string(kRepo) + " && git config extensions.noop true", "repo"},
      {"inside the repository folder", kRepo, "repo/.git/refs"},
      {"malformed HEAD", std::string(kRepo) + " && printf 'ref: refs/heads/main' > .git/HEAD", "repo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject dir;
    sh(dir.root(), c.script);
    const std::filesystem::path root = dir.root() / c.root;
    // For each case, the reader must defer to git, and head_commit must then give exactly git's
    // answer.
    EXPECT_TRUE(std::holds_alternative<AskGit>(read_head_from_files(root)));
    EXPECT_EQ(head_commit(root), git_head_commit(root));
  }
  // A variable that moves the repository is git's to apply.
  TempProject dir;
  sh(dir.root(), kRepo);
  ::setenv("GIT_DIR", (dir.root() / "repo" / ".git").c_str(), 1);
  // GIT_DIR is set only around this one call and removed before the check, so no later git run in
  // the process sees it.
  const bool asked = std::holds_alternative<AskGit>(read_head_from_files(dir.root() / "repo"));
  ::unsetenv("GIT_DIR");
  EXPECT_TRUE(asked);
}

// git opens these files without asking what they are and would wait for ever on a FIFO: such a
// repository is answered with no commit and no branch, and git is never started for it. Every
// case would hang this test if git were asked.
TEST(HeadCommit, FifoInPlaceOfAFileGitOpensGivesNoCommitWithoutGit) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char* name;
    std::string script;
    std::string root;
  };
  const std::string worktree = std::string(kRepo) + " && git worktree add -q ../wt HEAD~1";
  // The worktree cases read the worktree's administrative folder from the gitdir line of wt/.git;
  // the bare and parent-folder cases put the FIFO where the upward search for a repository looks
  // for HEAD.
  const std::vector<Case> cases = {
      {"HEAD", std::string(kRepo) + " && rm .git/HEAD && mkfifo .git/HEAD", "repo"},
      {"HEAD as a link to a FIFO", std::string(kRepo) + " && mkfifo ../pipe && ln -sf ../../pipe .git/HEAD", "repo"},
      {"loose ref", std::string(kRepo) + " && rm .git/refs/heads/main && mkfifo .git/refs/heads/main", "repo"},
      {"symbolic ref leading to a FIFO",
       std::string(kRepo) + " && echo 'ref: refs/heads/alias' > .git/HEAD && "
                            "echo 'ref: refs/heads/gone' > .git/refs/heads/alias && mkfifo .git/refs/heads/gone",
       "repo"},
      {"packed-refs", std::string(kRepo) + " && git pack-refs --all && rm .git/packed-refs && mkfifo .git/packed-refs",
       "repo"},
      {"config", std::string(kRepo) + " && rm .git/config && mkfifo .git/config", "repo"},
      {"HEAD of the root as a bare repository", "mkdir plain && mkfifo plain/HEAD", "plain"},
      {"HEAD of a folder above the root", "mkdir -p up/pkg && mkfifo up/HEAD", "up/pkg"},
      {"worktree's commondir", worktree + " && wt=$(sed 's/gitdir: //' ../wt/.git) && rm $wt/commondir && "
                                          "mkfifo $wt/commondir", "wt"},
      {"worktree's HEAD", worktree + " && wt=$(sed 's/gitdir: //' ../wt/.git) && rm $wt/HEAD && mkfifo $wt/HEAD", "wt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject dir;
    sh(dir.root(), c.script);
    const std::filesystem::path root = dir.root() / c.root;
    // The shape is reported as not plain, and none of the three entry points that would start git
    // returns a commit or a branch.
    EXPECT_FALSE(git_files_are_plain(root));
    EXPECT_EQ(git_head_commit(root), std::nullopt);
    EXPECT_EQ(git_checkout(root).branch, std::nullopt);
    EXPECT_EQ(head_commit(root), std::nullopt);
  }
}

// Special files git never opens on its way to HEAD change nothing.
TEST(HeadCommit, SpecialFilesGitDoesNotOpenLeaveTheAnswerToIt) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char* name;
    std::string script;
    bool has_commit;
  };
  // A FIFO or a dangling link named .git is not a repository; a FIFO in the work tree or in
  // .git/info is never opened on the way to HEAD.
  const std::vector<Case> cases = {
      {"a FIFO named .git", "mkdir repo && mkfifo repo/.git", false},
      {"a dangling .git link", "mkdir repo && ln -s missing repo/.git", false},
      {"a FIFO in the work tree and in .git/info", std::string(kRepo) + " && mkfifo HEAD.py .git/info/pipe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject dir;
    sh(dir.root(), c.script);
    const std::filesystem::path root = dir.root() / "repo";
    // These shapes still count as plain; the answer is then git's, and head_commit must equal it.
    EXPECT_TRUE(git_files_are_plain(root));
    EXPECT_EQ(git_head_commit(root).has_value(), c.has_commit);
    EXPECT_EQ(head_commit(root), git_head_commit(root));
  }
}

}  // namespace
}  // namespace tovik::atlas::scan
