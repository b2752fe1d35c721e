// The Python file walk over fixture trees: which files come back, what the ignore files, hidden
// names, the filter, the size limit and symbolic links do, the order, and how failures end it.
#include "atlas/walk/walker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "walk_fixture.h"

namespace tovik::atlas::walk {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::LogCapture;
using testing::ScopedEnv;

// Each test points HOME into its own tree and removes XDG_CONFIG_HOME, so the global excludes
// lookup sees only files the test writes under home.
class WalkerTest : public ::testing::Test {
 protected:
  // The user's own git configuration must not leak into the walks.
  WalkerTest() : env_{{"HOME", tree_.path("home").string()}, {"XDG_CONFIG_HOME", std::nullopt}} {}

  fs::path root() const { return tree_.path("proj"); }
  void write(std::string_view relative, std::string_view text = "") const {
    tree_.write("proj/" + std::string(relative), text);
  }

  // The filter is dereferenced without a check, so only patterns that create() accepts may be
  // passed. Links and hidden names start off, and tests switch them on a copy.
  Walker walker(std::vector<std::string> patterns = {}) const {
    Walker w;
    w.root = root();
    w.filter = *IgnoreFilter::create(root(), patterns);
    w.follow_links = false;
    w.include_hidden = false;
    return w;
  }

  // The walk's result as paths relative to the root, sorted (the walk order is the file system's).
  std::set<std::string> relative_set(const Walker& w) const {
    // If the walk fails, the error is reported and an empty set is returned, so the caller's
    // comparison fails as well.
    auto found = w.find_python_file_texts();
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().to_string());
    std::set<std::string> out;
    if (!found) return out;
    for (const fs::path p : *found) {
      // rfind starting at 0 is a prefix test: each parent must begin with the root exactly as
      // given.
      EXPECT_EQ(p.parent_path().native().rfind(w.root.native(), 0), 0u) << p;  // root joined with the rest
      out.insert(p.lexically_relative(w.root).string());
    }
    return out;
  }

  // Returns "no error" on success or the message of a WalkError, whose path must be the root. Any
  // other error type comes back as text marked as such.
  std::string walk_error(const Walker& w) const {
    auto found = w.find_python_file_texts();
    if (found) return "no error";
    const auto* e = found.error().get<core::atlas_errors::WalkError>();
    if (e == nullptr) return "not a WalkError: " + found.error().to_string();
    EXPECT_EQ(e->path, w.root);
    return e->message;
  }

  FixtureTree tree_;
  // tree_ is declared before env_, so it is built first and its home path exists for env_'s
  // initializer. env_ is destroyed first and restores the variables before the tree goes.
  ScopedEnv env_;
};

// Only names ending in lowercase ".py" come back, so Mod.PY, x.py.bak, noext and the directory
// dir.py are left out. Hidden entries and files under build, foo.egg-info, tovik-1 and
// node_modules are also left out, while tovik-dev is kept.
TEST_F(WalkerTest, ReturnsPythonFilesAndSkipsOtherNamesHiddenEntriesAndFilteredDirectories) {
  for (const char* f : {"a.py", "pkg/b.py", "pkg/a.b.py", "pkg/Mod.PY", "pkg/.py", "pkg/.hidden.py",
                        "pkg/.cache/c.py", "pkg/readme.md", "pkg/x.py.bak", "pkg/noext", "src/build/x.py",
                        "src/foo.egg-info/x.py", "src/tovik-1/x.py", "src/tovik-dev/y.py", "node_modules/m/i.py"}) {
    write(f, "x = 1\n");
  }
  tree_.mkdir("proj/dir.py");
  EXPECT_EQ(relative_set(walker()), (std::set<std::string>{"a.py", "pkg/b.py", "pkg/a.b.py", "src/tovik-dev/y.py"}));

  // Hidden names now come back, yet pkg/.py still does not.
  Walker hidden = walker();
  hidden.include_hidden = true;
  EXPECT_EQ(relative_set(hidden), (std::set<std::string>{"a.py", "pkg/b.py", "pkg/a.b.py", "pkg/.hidden.py",
                                                         "pkg/.cache/c.py", "src/tovik-dev/y.py"}));
}

// The root sits inside a folder named build and still yields main.py, so only components below the
// root meet the filter. .venv below the root is still left out.
TEST_F(WalkerTest, RootComponentsNeverCountForTheFilter) {
  tree_.write("build/app/main.py");
  tree_.write("build/app/.venv/lib.py");
  Walker w = walker();
  w.root = tree_.path("build/app");
  EXPECT_EQ(relative_set(w), (std::set<std::string>{"main.py"}));
}

// With a limit of 10, the 10-byte file stays and the 11-byte file is dropped with one log line
// giving its size and the limit. With a limit of 0, only the empty file is left.
TEST_F(WalkerTest, SizeLimitKeepsFilesOfExactlyTheLimit) {
  write("exact.py", "0123456789");
  write("over.py", "0123456789A");
  write("empty.py");
  LogCapture log;
  Walker w = walker();
  w.max_file_size = 10;
  EXPECT_EQ(relative_set(w), (std::set<std::string>{"exact.py", "empty.py"}));
  EXPECT_EQ(log.matching({"Skipping large file", "over.py", "size=11", "max=10"}).size(), 1u);
  w.max_file_size = 0;
  EXPECT_EQ(relative_set(w), (std::set<std::string>{"empty.py"}));
}

// Without following, links to files and the dangling link come back under their own names, while
// links to directories are neither entered nor listed. Following enters pkg and dirlink.py and
// reports their file under the link's path.
TEST_F(WalkerTest, SymbolicLinks) {
  tree_.write("outside/real.py");
  tree_.write("outside/pkg/inner.py");
  write("a.py");
  tree_.symlink(tree_.path("outside/real.py").string(), "proj/link.py");
  tree_.symlink(tree_.path("outside/pkg").string(), "proj/pkg");
  tree_.symlink(tree_.path("outside/pkg").string(), "proj/dirlink.py");
  tree_.symlink("missing.py", "proj/gone.py");
  EXPECT_EQ(relative_set(walker()), (std::set<std::string>{"a.py", "link.py", "gone.py"}));

  Walker follow = walker();
  follow.follow_links = true;
  EXPECT_EQ(relative_set(follow), (std::set<std::string>{"a.py", "link.py", "gone.py", "pkg/inner.py",
                                                         "dirlink.py/inner.py"}));
}

// sub/back points at the root, so following it leads back into the tree it is walking, and the
// walk fails with a loop error.
TEST_F(WalkerTest, FollowingLinksStopsAtALoop) {
  write("sub/a.py");
  tree_.symlink(root().string(), "proj/sub/back");
  Walker w = walker();
  w.follow_links = true;
  EXPECT_NE(walk_error(w).find("File system loop found"), std::string::npos);
  // Without following, the loop is never entered.
  EXPECT_EQ(relative_set(walker()), (std::set<std::string>{"sub/a.py"}));
}

// Each row builds a fresh tree with the same five files plus its own ignore files and markers.
// .git/HEAD or .jj/repo marks a repository, which .gitignore rules need, and a "!" rule brings a
// hidden file or folder back.
TEST_F(WalkerTest, IgnoreFilesExcludeAndReinclude) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the root
    std::set<std::string> expected;
  };
  const std::vector<std::pair<std::string, std::string>> code = {
      {"keep.py", ""}, {"gen/out.py", ""}, {"build_tmp/t.py", ""}, {".hidden.py", ""}, {".github/w.py", ""}};
  const Case cases[] = {
      {"tovikignore_directory_rule_applies_to_the_walk", {{".tovikignore", "build_tmp/\n"}},
       {"keep.py", "gen/out.py"}},
      {"ignore_file_applies_without_repository", {{".ignore", "gen/\n"}}, {"keep.py", "build_tmp/t.py"}},
      {"gitignore_ignored_without_repository", {{".gitignore", "gen/\n"}}, {"keep.py", "gen/out.py", "build_tmp/t.py"}},
      {"gitignore_applies_in_repository", {{".gitignore", "gen/\n"}, {".git/HEAD", ""}}, {"keep.py", "build_tmp/t.py"}},
      {"gitignore_applies_in_jj_repository", {{".gitignore", "gen/\n"}, {".jj/repo", ""}}, {"keep.py", "build_tmp/t.py"}},
      {"reincluded_hidden_file_is_walked", {{".ignore", "!.hidden.py\n"}},
       {"keep.py", "gen/out.py", "build_tmp/t.py", ".hidden.py"}},
      {"reincluded_hidden_directory_is_entered", {{".ignore", "!.github/\n"}},
       {"keep.py", "gen/out.py", "build_tmp/t.py", ".github/w.py"}},
      {"nested_ignore_file_reincludes", {{".ignore", "*.py\n"}, {"gen/.ignore", "!out.py\n"}}, {"gen/out.py"}},
      // The ignore files and repository markers of a folder below the root, each found by its name
      // in that folder's listing.
      {"nested_tovikignore_excludes", {{"gen/.tovikignore", "out.py\n"}}, {"keep.py", "build_tmp/t.py"}},
      {"nested_gitignore_in_repository", {{".git/HEAD", ""}, {"gen/.gitignore", "out.py\n"}},
       {"keep.py", "build_tmp/t.py"}},
      {"nested_repository_applies_its_gitignore", {{"gen/.git/HEAD", ""}, {"gen/.gitignore", "out.py\n"}},
       {"keep.py", "build_tmp/t.py"}},
      {"nested_jj_repository_applies_its_gitignore", {{"gen/.jj/repo", ""}, {"gen/.gitignore", "out.py\n"}},
       {"keep.py", "build_tmp/t.py"}},
      {"nested_gitignore_outside_a_repository_is_ignored", {{"gen/.gitignore", "out.py\n"}},
       {"keep.py", "gen/out.py", "build_tmp/t.py"}},
  };
  for (const Case& c : cases) {
    FixtureTree tree;
    // Points HOME at this row's own tree, replacing the fixture's value for the iteration.
    const ScopedEnv env{{"HOME", tree.path("home").string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    for (const auto& [path, text] : code) tree.write("proj/" + path, text);
    for (const auto& [path, text] : c.files) tree.write("proj/" + path, text);
    Walker w;
    w.root = tree.path("proj");
    // Unlike walker(), this leaves links and hidden names at Walker's own defaults. The rows
    // expect hidden entries only where an ignore file re-includes them.
    w.filter = *IgnoreFilter::create(w.root, {});
    EXPECT_EQ(relative_set(w), c.expected) << c.name;
  }
}

// The global file is named in the fixture home's .gitconfig and applies because .git/HEAD makes
// proj a repository.
TEST_F(WalkerTest, GlobalExcludesFromTheUsersGitConfiguration) {
  tree_.write("home/.gitconfig", "[core]\n\texcludesfile = ~/global-ignore\n");
  tree_.write("home/global-ignore", "scratch_*.py\n");
  write(".git/HEAD");
  write("scratch_1.py");
  write("main.py");
  EXPECT_EQ(relative_set(walker()), (std::set<std::string>{"main.py"}));
}

TEST_F(WalkerTest, ContentsFollowTheirDirectoryAndOrderIsStable) {
  for (const char* f : {"a.py", "z.py", "m/1.py", "m/2.py", "m/n/3.py", "m/n/4.py", "q/5.py", "q/6.py"}) write(f);
  const Walker w = walker();
  auto first = w.find_python_file_texts();
  auto second = w.find_python_file_texts();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Depth first: the files of every directory's subtree form one unbroken run.
  for (const char* dir : {"m", "m/n", "q"}) {
    const fs::path prefix = root() / dir;
    std::vector<int> inside;
    // Marks each path 1 when it lies under the directory and 0 otherwise. Once the first run of 1s
    // ends, no 1 may follow: 0,1,1,0 passes and 1,0,1 fails.
    for (const std::string& p : *first) inside.push_back(p.starts_with(prefix.native() + "/"));
    const auto begin = std::find(inside.begin(), inside.end(), 1);
    const auto end = std::find(begin, inside.end(), 0);
    EXPECT_EQ(std::find(end, inside.end(), 1), inside.end()) << dir;
  }
}

// Each file gives one discovery line and one decision line: a filter skip for the test file and an
// inclusion for ok.py. One summary line with count 1 follows, under the walker's target.
TEST_F(WalkerTest, EmitsOneEventPerDecision) {
  write("ok.py");
  write("tests/test_a.py");
  LogCapture log;
  Walker w = walker({"tests/*"});
  ASSERT_TRUE(w.find_python_file_texts().has_value());
  EXPECT_EQ(log.matching({"Discovered candidate Python file"}).size(), 2u);
  EXPECT_EQ(log.matching({"Skipping Python file ignored by filter", "tests/test_a.py"}).size(), 1u);
  EXPECT_EQ(log.matching({"Including Python file in scan set", "ok.py"}).size(), 1u);
  EXPECT_EQ(log.matching({"tovik_atlas::scanner::walker", "Found Python files", "count=1"}).size(), 1u);
}

// A missing root and a root that is a regular file each fail with the root's path followed by the
// system's error text and number.
TEST_F(WalkerTest, UnreadableRootFailsTheWalk) {
  tree_.write("file.py");
  Walker w = walker();
  w.root = tree_.path("missing");
  EXPECT_EQ(walk_error(w), tree_.path("missing").string() + ": No such file or directory (os error 2)");
  w.root = tree_.path("file.py");
  EXPECT_EQ(walk_error(w), tree_.path("file.py").string() + ": Not a directory (os error 20)");
}

TEST_F(WalkerTest, InvalidPatternAboveTheRootFailsTheWalk) {
  tree_.write(".ignore", "[abc\n");
  write("a.py");
  write(".ignore", "[def\n");  // the same fault inside the project is dropped silently
  const std::string error = walk_error(walker());
  EXPECT_EQ(error, tree_.path(".ignore").string() +
                       ": line 1: Pattern syntax error near position 0: unclosed character class");
}

// Runs the walk in a child without privileges (the tests may run as root, who reads everything)
// and returns its error message, or "no error".
std::string walk_error_unprivileged(const Walker& w) {
  // The pipe carries the child's result text. If the pipe cannot be made, no child is started and
  // the marker text is returned.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Sets the group before the user, since a process that has given up root can no longer change
    // its group. _exit(2) ends the child without writing anything, which leaves the result empty.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto found = w.find_python_file_texts();
    std::string text = found ? "no error" : found.error().to_string();
    // _exit ends the forked child without running exit handlers or destructors inherited from the
    // test process.
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, which comes once the child exits, because the parent closed its own
  // copy of the write end first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// Mode 0 makes locked unreadable to an unprivileged process. The whole walk fails, and the message
// names the root and then the locked folder with permission denied.
TEST_F(WalkerTest, UnreadableDirectoryBelowTheRootFailsTheWholeWalk) {
  write("a.py");
  write("locked/b.py");
  ::chmod(tree_.path("proj/locked").c_str(), 0);
  EXPECT_EQ(walk_error_unprivileged(walker()), "Failed to walk directory '" + root().string() + "': " +
                                                   tree_.path("proj/locked").string() +
                                                   ": Permission denied (os error 13)");
}

// rule.py is excluded by .tovikignore, .hidden.py by its hidden name and pkg/pattern_x.py by the
// filter pattern, and all three are recorded. notes.txt is not a Python file, so it is not
// recorded.
TEST_F(WalkerTest, PassedOverHoldsThePythonEntriesItMeetsAndLeavesOut) {
  for (const char* f : {"kept.py", "rule.py", ".hidden.py", "pkg/pattern_x.py", "pkg/notes.txt", "gen/inside.py",
                        "venv/lib/site.py", ".cache/deep.py"}) {
    write(f);
  }
  write(".tovikignore", "rule.py\ngen/\n");
  Walker w = walker({"pattern_*.py"});
  std::vector<std::string> passed_over;
  // The walker appends through this pointer, so the vector must outlive the walk.
  w.passed_over = &passed_over;
  auto found = w.find_python_file_texts();
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(*found, std::vector<std::string>{(root() / "kept.py").string()});
  std::set<std::string> relative;
  for (const std::string& path : passed_over) relative.insert(fs::path(path).lexically_relative(root()).string());
  // Not what lies below an ignored or hidden folder, which the walk does not enter, nor below a
  // folder of a default name, which the staleness probe passes over too.
  EXPECT_EQ(relative, (std::set<std::string>{"rule.py", ".hidden.py", "pkg/pattern_x.py"}));
}

}  // namespace
}  // namespace tovik::atlas::walk
