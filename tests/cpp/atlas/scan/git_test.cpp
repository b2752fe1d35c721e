// git as a child process: output capture, working directory, failures as absent values.
#include "atlas/scan/git.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "temp_project.h"

namespace tovik::atlas::scan {
namespace {

using testing::TempProject;

bool have_git() {
  static constexpr std::string_view kArgs[] = {"--version"};
  return run_captured("git", kArgs, "/").has_value();
}

TEST(RunCaptured, CapturesStdoutInTheGivenDirectoryAndDropsStderr) {
  TempProject project;
  static constexpr std::string_view kPwd[] = {"-c", "pwd; echo noise >&2"};
  auto out = run_captured("sh", kPwd, project.root());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, project.root().string() + "\n");

  static constexpr std::string_view kFail[] = {"-c", "echo partial; exit 3"};
  EXPECT_FALSE(run_captured("sh", kFail, project.root()).has_value());
  static constexpr std::string_view kKilled[] = {"-c", "kill -9 $$"};
  EXPECT_FALSE(run_captured("sh", kKilled, project.root()).has_value());
  static constexpr std::string_view kNone[] = {"x"};
  EXPECT_FALSE(run_captured("tovik-no-such-program", kNone, project.root()).has_value());
  EXPECT_FALSE(run_captured("sh", kPwd, project.root() / "missing-dir").has_value());
}

TEST(RunCaptured, AProgramPastItsTimeLimitIsKilledAndGivesNothing) {
  using namespace std::chrono_literals;
  TempProject project;
  static constexpr std::string_view kSlow[] = {"-c", "echo started; exec sleep 30"};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_captured("sh", kSlow, project.root(), 200ms).has_value());
  // Far below the child's own 30 s: it was stopped, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  static constexpr std::string_view kQuick[] = {"-c", "echo done"};
  EXPECT_EQ(run_captured("sh", kQuick, project.root(), 10s), std::optional<std::string>("done\n"));
}

TEST(RunCaptured, ArgumentsReachTheProgramUnInterpreted) {
  TempProject project;
  static constexpr std::string_view kArgs[] = {"$HOME;", "a b", "*"};
  auto out = run_captured("echo", kArgs, project.root());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "$HOME; a b *\n");
}

TEST(GitFacts, CommitAndBranchInsideARepositoryAbsentOutside) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  TempProject project;
  EXPECT_FALSE(git_head_commit(project.root()).has_value());
  EXPECT_FALSE(git_current_branch(project.root()).has_value());

  project.write("a.py", "x = 1\n");
  static constexpr std::string_view kInit[] = {
      "-c", "git init -q -b trunk . && git add a.py && "
            "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false commit -q -m init"};
  ASSERT_TRUE(run_captured("sh", kInit, project.root()).has_value());
  auto commit = git_head_commit(project.root());
  ASSERT_TRUE(commit.has_value());
  EXPECT_EQ(commit->size(), 40u);
  EXPECT_EQ(commit->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(git_current_branch(project.root()), std::optional<std::string>("trunk"));
}

}  // namespace
}  // namespace tovik::atlas::scan
