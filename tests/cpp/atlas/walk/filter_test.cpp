// The project filter: default directory names per component, the root .tovikignore read as
// globs, the configured patterns taken unchanged, and matching by whole path or file name.
#include "atlas/walk/filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// What a walk answers for the file at `relative`: the first default name among the components of
// its folder, found once per folder, then the file judged in that folder.
IgnoreMatch judged(const IgnoreFilter& filter, std::string_view relative) {
  std::vector<std::string_view> parts = components(relative);
  const std::string_view name = parts.back();
  parts.pop_back();
  std::optional<IgnoreMatch> folder;
  for (std::string_view component : parts) {
    if ((folder = filter.default_dir_match_name(component))) break;
  }
  return filter.match_in_folder(folder, relative, name, core::is_valid_utf8(relative));
}

bool is_ignored(const IgnoreFilter& filter, std::string_view relative) { return judged(filter, relative).is_ignore(); }

// The rule for the path `relative` worked out from its text as a whole: the first default name
// that one of its components is, the file's own name included, in the list's order; else the first
// of the filter's patterns that matches the whole text or the file's name. Invalid UTF-8 reads as
// U+FFFD. `source` names where the patterns came from.
IgnoreMatch by_whole_path(const IgnoreFilter& filter, std::string_view relative, std::string_view source) {
  const std::string text = core::lossy_utf8(relative);
  const std::vector<std::string_view> parts = components(text);
  for (std::string_view component : parts) {
    for (std::string_view dir : kDefaultIgnoredDirs) {
      const bool hit = dir.find('*') == std::string_view::npos ? component == dir : Glob::compile(dir)->matches(component);
      if (hit) return IgnoreMatch{MatchKind::Ignore, std::string(dir), "default_dirs", 0};
    }
  }
  for (size_t i = 0; i < filter.custom_patterns().size(); ++i) {
    const Glob& glob = filter.custom_patterns()[i];
    if (glob.matches(text) || glob.matches(parts.back())) {
      return IgnoreMatch{MatchKind::Ignore, glob.text(), std::string(source), 0};
    }
  }
  return {};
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
  for (const Case& c : cases) EXPECT_EQ(is_ignored(filter, c.path), c.ignored) << c.path;
  const IgnoreMatch m = judged(filter, "src/foo.egg-info/x.py");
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
  for (const Case& c : cases) EXPECT_EQ(is_ignored(filter, c.path), c.ignored) << c.path;
}

// A walk judges a file by its folder's default name, found once, and the bytes of its path and
// name; the answer and its rule must be those the whole path's text gives, whatever the bytes.
TEST(IgnoreFilter, AFileJudgedInItsFolderGetsTheAnswerOfItsWholePath) {
  FixtureTree tree;
  const IgnoreFilter filter =
      make_filter(tree, {"test_*.py", "gen/*", "*\uFFFD_x.py", "exact.py", "*.egg-info", "\uFFFD_y.py"});
  const char* const paths[] = {
      "a.py", "m0.py", "src/venv", "src/tovik-7.py", "src/x.egg-info", "build/sub/a.py", "pkg/test_a.py",
      "gen/a.py", "pkg/exact.py", "pkg/exact.pyc", "\xff_x.py", "pkg\xe9/a.py", "pkg/\xe2\x82_x.py",
      "pkg/\xff_y.py", "tovik-1\xff/a.py", "tovik-2\xfe.py", "site-packages", "__pycache__",
      "a/b/c/longer_name_than_any_default.py", "a/.tox/b/node_modules/c.py",
  };
  for (const char* relative : paths) {
    const IgnoreMatch in_folder = judged(filter, relative);
    const IgnoreMatch whole = by_whole_path(filter, relative, "ignore_patterns");
    EXPECT_EQ(in_folder.kind, whole.kind) << relative;
    EXPECT_EQ(in_folder.rule, whole.rule) << relative;
    EXPECT_EQ(in_folder.source, whole.source) << relative;
  }
  // The table covers both answers and both kinds of rule.
  EXPECT_EQ(judged(filter, "\xff_x.py").rule, "*\uFFFD_x.py");
  EXPECT_EQ(judged(filter, "pkg/\xff_y.py").rule, "\uFFFD_y.py");
  EXPECT_EQ(judged(filter, "src/tovik-7.py").source, "default_dirs");
  EXPECT_EQ(judged(filter, "a/.tox/b/node_modules/c.py").rule, ".tox");
  EXPECT_TRUE(judged(filter, "a.py").is_none());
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
  EXPECT_TRUE(is_ignored(filter, "api/v1/service_pb2.py"));
  EXPECT_EQ(judged(filter, "api/service_pb2.py").source, ".tovikignore");
  EXPECT_EQ(judged(filter, "x/__pycache__/a.py").source, "default_dirs");
  EXPECT_EQ(log.matching({"Initialized ignore filter", "default_dirs=26", "custom_patterns=11"}).size(), 1u);
}

TEST(IgnoreFilter, TakesConfiguredPatternsUnchanged) {
  FixtureTree tree;
  const IgnoreFilter filter = make_filter(tree, {" x.py", "#y.py", "", "a[", "**/gen/**"});
  EXPECT_EQ(filter.custom_patterns().size(), 4u);  // only "a[" fails to compile
  EXPECT_FALSE(is_ignored(filter, "x.py"));  // the space is part of the pattern
  EXPECT_TRUE(is_ignored(filter, "#y.py"));
  EXPECT_TRUE(is_ignored(filter, "src/gen/deep/m.py"));
  EXPECT_EQ(judged(filter, "#y.py").source, "ignore_patterns");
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
