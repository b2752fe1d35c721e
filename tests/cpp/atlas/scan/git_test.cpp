// git as a child process: output capture, working directory, failures as absent values.
#include "atlas/scan/git.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "temp_project.h"

namespace tovik::atlas::scan {
namespace {

using testing::TempProject;

// The probe runs `git --version` from "/", so the git tests skip, rather than fail, wherever git
// cannot be started or exits with an error.
bool have_git() {
  static constexpr std::string_view kArgs[] = {"--version"};
  return run_captured("git", kArgs, "/").has_value();
}

TEST(RunCaptured, CapturesStdoutInTheGivenDirectoryAndDropsStderr) {
  TempProject project;
  // The script prints its own working folder and also writes a line to stderr; the result must be
  // exactly the project path and a newline, so stderr never reaches the captured text.
  static constexpr std::string_view kPwd[] = {"-c", "pwd; echo noise >&2"};
  auto out = run_captured("sh", kPwd, project.root());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, project.root().string() + "\n");

  // "partial" is written before the nonzero exit, so this shows that output already produced is
  // thrown away once the exit status is not zero.
  static constexpr std::string_view kFail[] = {"-c", "echo partial; exit 3"};
  EXPECT_FALSE(run_captured("sh", kFail, project.root()).has_value());
  // The shell kills itself, so a child ended by a signal counts as a failure just as a nonzero
  // exit does.
  static constexpr std::string_view kKilled[] = {"-c", "kill -9 $$"};
  EXPECT_FALSE(run_captured("sh", kKilled, project.root()).has_value());
  static constexpr std::string_view kNone[] = {"x"};
  EXPECT_FALSE(run_captured("tovik-no-such-program", kNone, project.root()).has_value());
  // A working folder that does not exist gives nothing rather than running the program somewhere
  // else.
  EXPECT_FALSE(run_captured("sh", kPwd, project.root() / "missing-dir").has_value());
}

TEST(RunCaptured, AProgramPastItsTimeLimitIsKilledAndGivesNothing) {
  using namespace std::chrono_literals;
  TempProject project;
  // `exec` makes sleep take over the shell's own process, so stopping that process at the limit
  // ends the sleep itself.
  static constexpr std::string_view kSlow[] = {"-c", "echo started; exec sleep 30"};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_captured("sh", kSlow, project.root(), 200ms).has_value());
  // Far below the child's own 30 s: it was stopped, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  static constexpr std::string_view kQuick[] = {"-c", "echo done"};
  // A limit far above what the child needs still returns its full output.
  EXPECT_EQ(run_captured("sh", kQuick, project.root(), 10s), std::optional<std::string>("done\n"));
}

TEST(RunCaptured, ArgumentsReachTheProgramUnInterpreted) {
  TempProject project;
  // No shell stands between the caller and echo, so `$HOME`, `;` and `*` come back as written,
  // unexpanded and unglobbed.
  static constexpr std::string_view kArgs[] = {"$HOME;", "a b", "*"};
  auto out = run_captured("echo", kArgs, project.root());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "$HOME; a b *\n");
}

// PATH and the working folder as one test sets them, put back when it ends.
class PathAndFolder {
 public:
  // The current folder is saved in the initializer, before the body changes it; an unset PATH
  // stays empty in `path_`, so the destructor unsets PATH instead of setting it to an empty
  // string.
  PathAndFolder(const std::optional<std::string>& path, const std::filesystem::path& folder)
      : folder_(std::filesystem::current_path()) {
    if (const char* old = std::getenv("PATH")) path_ = old;
    set(path);
    std::filesystem::current_path(folder);
  }
  ~PathAndFolder() {
    set(path_);
    std::filesystem::current_path(folder_);
  }
  PathAndFolder(const PathAndFolder&) = delete;
  PathAndFolder& operator=(const PathAndFolder&) = delete;

 private:
  // An empty optional unsets PATH, which differs from an empty string: PATH stays set, but to
  // nothing, as the empty_path case needs.
  static void set(const std::optional<std::string>& path) {
    if (path) {
      ::setenv("PATH", path->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  std::optional<std::string> path_;
  std::filesystem::path folder_;
};

// A script that prints `word`; builtins only, so it runs whatever PATH holds.
void write_program(const TempProject& project, std::string_view relative, std::string_view word, mode_t mode = 0755) {
  ::chmod(project.write(relative, "#!/bin/sh\necho " + std::string(word) + "\n").c_str(), mode);
}

TEST(FindOnPath, OnlyAbsoluteFoldersOfPathAreSearched) {
  TempProject project;
  write_program(project, "tool", "project");
  write_program(project, "sub/tool", "sub");
  // Mode 0644 leaves this tool unexecutable, so the search must pass over it.
  write_program(project, "plain/tool", "plain", 0644);
  // A folder named tool must not count as a program.
  project.mkdir("folder/tool");
  write_program(project, "bin/tool", "bin");
  write_program(project, "later/tool", "later");
  const std::string root = project.root().string();
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string program;
    std::optional<std::string> found;
  };
  // For example, ".::root/bin" splits into ".", "" and root/bin; the first two are relative and
  // would lead to the project's own tool, so only root/bin/tool may be found.
  const Case cases[] = {
      {"dot_and_empty_entries", ".::" + root + "/bin", "tool", root + "/bin/tool"},
      {"relative_folder", "sub:" + root + "/later", "tool", root + "/later/tool"},
      {"only_relative_entries", std::string("sub:.:"), "tool", std::nullopt},
      {"empty_path", std::string(""), "tool", std::nullopt},
      {"not_executable_and_folder_passed_over", root + "/plain:" + root + "/folder:" + root + "/bin", "tool",
       root + "/bin/tool"},
      {"first_absolute_match", root + "/bin:" + root + "/later", "tool", root + "/bin/tool"},
      {"absolute_name_as_given", std::string("."), root + "/later/tool", root + "/later/tool"},
      {"relative_name_with_slash", root + "/bin", "sub/tool", std::nullopt},
      {"unset_path_uses_the_system_folders", std::nullopt, "sh", std::string("/bin/sh")},
  };
  for (const Case& c : cases) {
    // Each case gets its own PATH with the project as the working folder, so any relative entry
    // would resolve to one of the project's scripts; both are restored at the end of the
    // iteration.
    PathAndFolder scope(c.path, project.root());
    const std::optional<std::filesystem::path> found = find_on_path(c.program);
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.found) << c.name;
  }
}

// run_captured searches PATH by the same rule as find_on_path, so a relative entry never lets it
// start the tool in the working folder.
TEST(RunCaptured, RunsTheProgramOfAnAbsoluteFolderNeverOneInTheWorkingFolder) {
  TempProject project;
  write_program(project, "tool", "project");
  write_program(project, "bin/tool", "bin");
  static constexpr std::string_view kNone[] = {"x"};
  {
    // The child works in the project, where "." and the empty entry lead to its own `tool`.
    PathAndFolder scope(".::" + project.root().string() + "/bin", project.root());
    EXPECT_EQ(run_captured("tool", kNone, project.root()), std::optional<std::string>("bin\n"));
  }
  {
    PathAndFolder scope(std::string(".:"), project.root());
    // With only relative entries, no program is found, even though ./tool exists.
    EXPECT_EQ(run_captured("tool", kNone, project.root()), std::nullopt);
  }
}

TEST(GitFacts, CommitAndBranchInsideARepositoryAbsentOutside) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  TempProject project;
  EXPECT_FALSE(git_head_commit(project.root()).has_value());
  EXPECT_FALSE(git_checkout(project.root()).commit.has_value());
  EXPECT_FALSE(git_checkout(project.root()).branch.has_value());

  project.write("a.py", "x = 1\n");
  // `-b trunk` fixes the branch name that is checked below, and the per-command settings let the
  // commit succeed without any user configuration or signing setup.
  static constexpr std::string_view kInit[] = {
      "-c", "git init -q -b trunk . && git add a.py && "
            "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false commit -q -m init"};
  ASSERT_TRUE(run_captured("sh", kInit, project.root()).has_value());
  auto commit = git_head_commit(project.root());
  ASSERT_TRUE(commit.has_value());
  // A full commit id here is 40 lowercase hex digits.
  EXPECT_EQ(commit->size(), 40u);
  EXPECT_EQ(commit->find_first_not_of("0123456789abcdef"), std::string::npos);
  const GitCheckout checkout = git_checkout(project.root());
  EXPECT_EQ(checkout.commit, commit);
  EXPECT_EQ(checkout.branch, std::optional<std::string>("trunk"));
}

}  // namespace
}  // namespace tovik::atlas::scan
