// The stack of ignore files: precedence between kinds, nearest directory first, git repository
// boundaries, exclude files and the global excludes file named by the user's git configuration.
#include "atlas/walk/ignore_stack.h"

#include <gtest/gtest.h>

#include "walk_fixture.h"

namespace tovik::atlas::walk {
namespace {

using testing::FixtureTree;
using testing::ScopedEnv;

// Reduces a match to its kind and passes the path as a string. is_dir defaults to false, so a
// caller asks about a directory only by passing true, as a rule ending in a slash needs.
MatchKind decide(const IgnoreStack& stack, const std::filesystem::path& path, bool is_dir = false) {
  return stack.match(path.string(), is_dir).kind;
}

// Builds the stack for a root, with an optional global excludes file, and fails the current test
// on any reported error. Every test using it must therefore keep all ignore files at and above the
// root parseable.
IgnoreStack root_stack(const std::filesystem::path& root, std::optional<std::filesystem::path> global = std::nullopt) {
  std::vector<std::string> errors;
  IgnoreStack stack = IgnoreStack::for_root(root, global, errors);
  // gtest evaluates the streamed message only when the expectation fails, that is when errors is
  // non-empty, so front() is never called on an empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  return stack;
}

// Each row puts one line into each of p's five sources and checks a.py. A source with a rule for
// the file decides over every source after it, in the order tovikignore, .ignore, .gitignore,
// exclude, global. In ignore_beats_gitignore, for example, .ignore's "!a.py" outranks .gitignore's
// "a.py" and gives Whitelist. A source whose only rule names another file, such as b.py, passes
// the decision on.
TEST(IgnoreStack, KindsDecideInPrecedenceOrder) {
  struct Case {
    const char* name;
    const char* tovikignore;
    const char* ignore;
    const char* gitignore;
    const char* exclude;
    const char* global;
    MatchKind expected;
  };
  const Case cases[] = {
      {"tovikignore_beats_ignore", "a.py", "!a.py", "", "", "", MatchKind::Ignore},
      {"ignore_beats_gitignore", "", "!a.py", "a.py", "", "", MatchKind::Whitelist},
      {"gitignore_beats_exclude", "", "", "!a.py", "a.py", "", MatchKind::Whitelist},
      {"exclude_beats_global", "", "", "", "!a.py", "a.py", MatchKind::Whitelist},
      {"global_applies_alone", "", "", "", "", "a.py", MatchKind::Ignore},
      {"silent_kinds_pass_the_decision_down", "b.py", "", "", "a.py", "", MatchKind::Ignore},
      {"no_rule_no_opinion", "b.py", "c.py", "d.py", "e.py", "f.py", MatchKind::None},
  };
  for (const Case& c : cases) {
    FixtureTree tree;
    // The .git/info directory makes p a repository, which the .gitignore, exclude and global rows
    // need, and it is also where the exclude file is written.
    tree.mkdir("p/.git/info");
    tree.write("p/.tovikignore", c.tovikignore);
    tree.write("p/.ignore", c.ignore);
    tree.write("p/.gitignore", c.gitignore);
    tree.write("p/.git/info/exclude", c.exclude);
    // write returns the path of the file it wrote, and that path serves as the global excludes
    // file.
    const auto global = tree.write("global-ignore", c.global);
    const IgnoreStack stack = root_stack(tree.path("p"), global);
    EXPECT_EQ(decide(stack, tree.path("p/a.py")), c.expected) << c.name;
  }
}

// Within one kind, the directory nearer the file decides first. p/sub's "!keep.py" whitelists
// keep.py there, while other.py has no rule in p/sub and falls through to p's "*.py".
TEST(IgnoreStack, NearestDirectoryDecidesWithinAKind) {
  FixtureTree tree;
  tree.write("p/.ignore", "*.py\n");
  tree.write("p/sub/.ignore", "!keep.py\n");
  const IgnoreStack root = root_stack(tree.path("p"));
  const IgnoreStack sub = root.child(tree.path("p/sub"));
  EXPECT_EQ(decide(sub, tree.path("p/sub/keep.py")), MatchKind::Whitelist);
  EXPECT_EQ(decide(sub, tree.path("p/sub/other.py")), MatchKind::Ignore);
  // The child's file speaks only below its own directory.
  EXPECT_EQ(decide(root, tree.path("p/keep.py")), MatchKind::Ignore);
}

TEST(IgnoreStack, GitignoreNeedsARepository) {
  struct Case {
    const char* name;
    const char* marker;  // created inside p, or nothing
    MatchKind expected;
  };
  const Case cases[] = {
      {"git_directory", ".git/", MatchKind::Ignore},
      {"git_file", ".git", MatchKind::Ignore},
      {"jj_directory", ".jj/", MatchKind::Ignore},
      {"no_repository", nullptr, MatchKind::None},
  };
  for (const Case& c : cases) {
    FixtureTree tree;
    tree.write("p/.gitignore", "*.py\n");
    if (c.marker != nullptr) {
      const std::string marker = std::string("p/") + c.marker;
      // A marker ending in a slash becomes a directory; any other marker becomes a file holding a
      // gitdir line.
      if (marker.ends_with('/')) tree.mkdir(marker); else tree.write(marker, "gitdir: elsewhere\n");
    }
    EXPECT_EQ(decide(root_stack(tree.path("p")), tree.path("p/a.py")), c.expected) << c.name;
  }
}

// outer/.tovikignore still reaches into the root outer/proj through its "proj/gen/" rule.
// outer/.gitignore lies above the repository top at outer/proj, so it says nothing about a.py.
TEST(IgnoreStack, AncestorsApplyButNotGitignoreAboveTheRepository) {
  FixtureTree tree;
  tree.write("outer/.tovikignore", "proj/gen/\n");
  tree.write("outer/.gitignore", "*.py\n");
  tree.mkdir("outer/proj/.git");
  const IgnoreStack stack = root_stack(tree.path("outer/proj"));
  // The rule ends in a slash, so the path is asked about as a directory.
  EXPECT_EQ(decide(stack, tree.path("outer/proj/gen"), true), MatchKind::Ignore);
  EXPECT_EQ(decide(stack, tree.path("outer/proj/a.py")), MatchKind::None);
  ASSERT_TRUE(stack.repository_top().has_value());
  EXPECT_EQ(*stack.repository_top(), tree.path("outer/proj"));

  // With the repository's top above the root, the .gitignore files in between do apply.
  FixtureTree upper;
  // The marker is in repo while the root is repo/proj. The anchored rule in repo/.gitignore is
  // read relative to repo, so it reaches repo/proj/skip.py.
  upper.mkdir("repo/.git");
  upper.write("repo/.gitignore", "/proj/skip.py\n");
  EXPECT_EQ(decide(root_stack(upper.path("repo/proj")), upper.path("repo/proj/skip.py")), MatchKind::Ignore);
}

TEST(IgnoreStack, NestedRepositoryLeavesOuterGitignoreBehind) {
  FixtureTree tree;
  tree.mkdir("p/.git");
  tree.write("p/.gitignore", "*.py\n");
  tree.mkdir("p/inner/.git");
  const IgnoreStack root = root_stack(tree.path("p"));
  // The child stack finds inner's own .git and takes inner as the new repository top. It then
  // drops p/.gitignore, so that file's "*.py" no longer decides for inner/a.py.
  const IgnoreStack inner = root.child(tree.path("p/inner"));
  EXPECT_EQ(decide(root, tree.path("p/a.py")), MatchKind::Ignore);
  EXPECT_EQ(decide(inner, tree.path("p/inner/a.py")), MatchKind::None);
  ASSERT_TRUE(inner.repository_top().has_value());
  EXPECT_EQ(*inner.repository_top(), tree.path("p/inner"));
}

TEST(IgnoreStack, InvalidLinesAreErrorsOnlyAboveTheRoot) {
  FixtureTree tree;
  tree.write("outer/.ignore", "ok.py\n[abc\n");
  tree.write("outer/proj/.ignore", "[def\n");
  tree.write("outer/proj/sub/.tovikignore", "[ghi\n");
  std::vector<std::string> errors;
  const IgnoreStack stack = IgnoreStack::for_root(tree.path("outer/proj"), std::nullopt, errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (tree.path("outer/.ignore")).string() + ": line 2: Pattern syntax error near position 0: "
                                                               "unclosed character class");
  // Descending into sub reads that directory's broken .tovikignore, and the error count must stay
  // at one.
  stack.child(tree.path("outer/proj/sub"));
  EXPECT_EQ(errors.size(), 1u);
  // The valid line of the same file still counts.
  EXPECT_EQ(decide(stack, tree.path("outer/proj/ok.py")), MatchKind::Ignore);
}

// wt/.git points to main/.git/worktrees/wt, whose commondir "../.." resolves from there to
// main/.git. The exclude read for wt is therefore main/.git/info/exclude, and its "*.gen.py"
// ignores wt/a.gen.py.
TEST(IgnoreStack, ExcludeOfAWorktreeIsFoundThroughItsCommonDirectory) {
  FixtureTree tree;
  tree.write("main/.git/info/exclude", "*.gen.py\n");
  tree.mkdir("main/.git/worktrees/wt");
  tree.write("main/.git/worktrees/wt/commondir", "../..\n");
  tree.write("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  EXPECT_EQ(*git_common_dir(tree.path("wt")), tree.path("main/.git"));
  EXPECT_EQ(decide(root_stack(tree.path("wt")), tree.path("wt/a.gen.py")), MatchKind::Ignore);
  EXPECT_EQ(git_common_dir(tree.path("nowhere")), std::nullopt);
}

TEST(IgnoreStack, GlobalExcludesApplyOnlyInsideARepository) {
  FixtureTree tree;
  const auto global = tree.write("global-ignore", "*.py\n");
  tree.mkdir("plain");
  tree.mkdir("repo/.git");
  // The same global file says nothing in plain, which has no repository marker, and ignores a.py
  // in repo.
  EXPECT_EQ(decide(root_stack(tree.path("plain"), global), tree.path("plain/a.py")), MatchKind::None);
  EXPECT_EQ(decide(root_stack(tree.path("repo"), global), tree.path("repo/a.py")), MatchKind::Ignore);
}

// The rows fix the lookup order: core.excludesFile from ~/.gitconfig first, then from
// $XDG_CONFIG_HOME/git/config, then git/ignore under $XDG_CONFIG_HOME, or under ~/.config when
// that variable is unset. Section and key names match in any case ("[Core]", "ExcludesFile"), and
// a leading tilde becomes HOME. A quoted value keeps its space and loses the trailing comment, and
// a subsection or another section does not count.
TEST(GlobalExcludesPath, FollowsGitConfigurationThenXdgDefault) {
  struct Case {
    const char* name;
    bool set_xdg;
    const char* xdg_config;  // text of $XDG_CONFIG_HOME/git/config, or nothing
    const char* home_config;  // text of ~/.gitconfig, or nothing
    const char* expected;     // relative to the fixture base
  };
  const Case cases[] = {
      {"xdg_default", true, nullptr, nullptr, "xdg/git/ignore"},
      {"home_config_default_without_xdg", false, nullptr, nullptr, "home/.config/git/ignore"},
      {"gitconfig_tilde_expands_to_home", true, nullptr, "[core]\n\texcludesFile = ~/my-ignore\n", "home/my-ignore"},
      {"gitconfig_beats_xdg_config", true, "[core]\nexcludesfile = XDG\n", "[Core]\n  ExcludesFile = ~/from-home\n",
       "home/from-home"},
      {"xdg_config_alone", true, "[core]\nexcludesfile = ~/from-xdg\n", "[user]\nname = x\n", "home/from-xdg"},
      {"quoted_value_with_comment", true, nullptr, "[core]\nexcludesfile = \"~/a b\" # note\n", "home/a b"},
      {"subsection_is_not_core", true, nullptr, "[core \"x\"]\nexcludesfile = ~/no\n", "xdg/git/ignore"},
      {"other_section_is_not_core", true, nullptr, "[user]\nexcludesfile = ~/no\n", "xdg/git/ignore"},
  };
  for (const Case& c : cases) {
    FixtureTree tree;
    if (c.xdg_config != nullptr) tree.write("xdg/git/config", c.xdg_config);
    if (c.home_config != nullptr) tree.write("home/.gitconfig", c.home_config);
    // Both variables are set or removed for every row, so the user's own environment cannot decide
    // the outcome. The guard restores them when the iteration ends.
    const ScopedEnv env{{"HOME", tree.path("home").string()},
                        {"XDG_CONFIG_HOME", c.set_xdg ? std::optional(tree.path("xdg").string()) : std::nullopt}};
    EXPECT_EQ(global_excludes_path(), tree.path(c.expected)) << c.name;
  }
  // With neither HOME nor XDG_CONFIG_HOME set, no default location can be formed, so the result is
  // empty.
  const ScopedEnv none{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
  EXPECT_EQ(global_excludes_path(), std::nullopt);
}

}  // namespace
}  // namespace tovik::atlas::walk
