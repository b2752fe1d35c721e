// The project filter: default directory names per component, the root .tovikignore read as
// globs, the configured patterns taken unchanged, and matching by whole path or file name.
#include "atlas/walk/filter.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/text.h"
#include "walk_fixture.h"

namespace tovik::atlas::walk {
namespace {

using testing::FixtureTree;

const std::vector<std::string> kDefaultPatterns = core::AtlasConfig{}.ignore_patterns;

IgnoreFilter make_filter(const FixtureTree& tree, const std::vector<std::string>& patterns) {
  auto filter = IgnoreFilter::create(tree.root(), patterns);
  EXPECT_TRUE(filter.has_value());
  return std::move(*filter);
}

TEST(IgnoreFilter, IgnoresDefaultDirectoryNamesInAnyComponent) {
  const IgnoreFilter filter;  // no patterns: only the default names speak
  struct Case {
    const char* path;
    bool ignored;
  };
  const Case cases[] = {
      {"src/build/x.py", true},       {"src/foo.egg-info/x.py", true}, {"src/tovik-1/x.py", true},
      {"src/tovik-dev/x.py", false},  {"a/node_modules/b/c.py", true}, {".venv/lib/x.py", true},
      {"site-packages/x.py", true},   {"src/builder/x.py", false},     {"src/Build/x.py", false},
      {"app/main.py", false},         {"tovik-/x.py", false},          {"x.egg-info", true},
      {"env/x.py", true},             {"a/.hg/x.py", true},            {"virtualenv/x.py", true},
      {"a/.ruff_cache/x.py", true},   {"envs/x.py", false},            {"a/.tovik/x.py", true},
  };
  for (const Case& c : cases) EXPECT_EQ(filter.is_ignored(c.path), c.ignored) << c.path;
  const IgnoreMatch m = filter.match("src/foo.egg-info/x.py");
  EXPECT_EQ(m.rule, "*.egg-info");
  EXPECT_EQ(m.source, "default_dirs");
}

TEST(IgnoreFilter, PatternsMatchTheWholePathOrTheFileName) {
  FixtureTree tree;
  const IgnoreFilter filter = make_filter(tree, {"tests/*", "test_*.py", "docs"});
  struct Case {
    const char* path;
    bool ignored;
  };
  const Case cases[] = {
      {"tests/a/b.py", true},        // a `*` crosses "/"
      {"src/tests/a.py", false},     // the whole path must match
      {"pkg/deep/test_x.py", true},  // through the file name
      {"pkg/x_test.py", false},
      {"docs/a.py", false},          // a pattern is not a directory name
  };
  for (const Case& c : cases) EXPECT_EQ(filter.is_ignored(c.path), c.ignored) << c.path;
}

// A walk judges a file by its folder's default name, found once, and the bytes of its path and
// name; the answer and its rule must be those of `match` on the whole path, whatever the bytes.
TEST(IgnoreFilter, AFileJudgedInItsFolderGetsTheAnswerOfItsWholePath) {
  FixtureTree tree;
  const IgnoreFilter filter = make_filter(tree, {"test_*.py", "gen/*", "*\uFFFD_x.py", "exact.py", "*.egg-info"});
  struct Case {
    std::string folder;  // below the root, "" for the root
    std::string name;
  };
  const Case cases[] = {
      {"", "a.py"},          {"", "m0.py"},          {"src", "venv"},        {"src", "tovik-7.py"},
      {"src", "x.egg-info"}, {"build/sub", "a.py"},  {"pkg", "test_a.py"},   {"gen", "a.py"},
      {"pkg", "exact.py"},   {"pkg", "exact.pyc"},   {"", "\xff_x.py"},      {"pkg\xe9", "a.py"},
      {"pkg", "\xe2\x82_x.py"}, {"tovik-1\xff", "a.py"}, {"", "tovik-2\xfe.py"}, {"", "site-packages"},
      {"", "__pycache__"},   {"a/b/c", "longer_name_than_any_default.py"},
  };
  for (const Case& c : cases) {
    const std::string relative = c.folder.empty() ? c.name : c.folder + "/" + c.name;
    std::optional<IgnoreMatch> folder;
    for (const auto& component : std::filesystem::path(c.folder)) {
      if ((folder = filter.default_dir_match(component))) break;
    }
    const bool valid = core::is_valid_utf8(relative);
    const IgnoreMatch in_folder = filter.match_in_folder(folder, relative, c.name, valid);
    const IgnoreMatch whole = filter.match(relative);
    EXPECT_EQ(in_folder.kind, whole.kind) << relative;
    EXPECT_EQ(in_folder.rule, whole.rule) << relative;
    EXPECT_EQ(in_folder.source, whole.source) << relative;
  }
  // The table covers both answers and both kinds of rule.
  EXPECT_EQ(filter.match("\xff_x.py").rule, "*\uFFFD_x.py");
  EXPECT_EQ(filter.match("src/tovik-7.py").source, "default_dirs");
  EXPECT_TRUE(filter.match("a.py").is_none());
}

TEST(IgnoreFilter, ReadsRootTovikignoreAsTrimmedGlobLines) {
  FixtureTree tree;
  tree.write(".tovikignore", "  # a comment\r\n\n *_pb2.py \n[abc\n\u3000gen_*.py\u00a0\n");
  testing::LogCapture log("debug");
  const IgnoreFilter filter = make_filter(tree, kDefaultPatterns);
  // Two lines survive from the file, then the nine default settings.
  ASSERT_EQ(filter.custom_patterns().size(), 11u);
  EXPECT_EQ(filter.custom_patterns()[0].text(), "*_pb2.py");
  EXPECT_EQ(filter.custom_patterns()[1].text(), "gen_*.py");
  EXPECT_TRUE(filter.is_ignored("api/v1/service_pb2.py"));
  EXPECT_EQ(filter.match("api/service_pb2.py").source, ".tovikignore");
  EXPECT_EQ(filter.match("x/__pycache__/a.py").source, "default_dirs");
  EXPECT_EQ(log.matching({"Initialized ignore filter", "default_dirs=26", "custom_patterns=11"}).size(), 1u);
}

TEST(IgnoreFilter, TakesConfiguredPatternsUnchanged) {
  FixtureTree tree;
  const IgnoreFilter filter = make_filter(tree, {" x.py", "#y.py", "", "a[", "**/gen/**"});
  EXPECT_EQ(filter.custom_patterns().size(), 4u);  // only "a[" fails to compile
  EXPECT_FALSE(filter.is_ignored("x.py"));        // the space is part of the pattern
  EXPECT_TRUE(filter.is_ignored("#y.py"));
  EXPECT_TRUE(filter.is_ignored("src/gen/deep/m.py"));
  EXPECT_EQ(filter.match("#y.py").source, "ignore_patterns");
}

TEST(IgnoreFilter, UnusableTovikignoreGivesNoPatterns) {
  struct Case {
    const char* name;
    void (*make)(const FixtureTree&);
  };
  const Case cases[] = {
      {"missing", [](const FixtureTree&) {}},
      {"not_utf8", [](const FixtureTree& t) { t.write(".tovikignore", "a.py\n\xff\n"); }},
      {"a_directory", [](const FixtureTree& t) { t.mkdir(".tovikignore"); }},
  };
  for (const Case& c : cases) {
    FixtureTree tree;
    c.make(tree);
    const auto filter = IgnoreFilter::create(tree.root(), {"z.py"});
    ASSERT_TRUE(filter.has_value()) << c.name;
    EXPECT_EQ(filter->custom_patterns().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace tovik::atlas::walk
