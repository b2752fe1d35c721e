// One ignore file: gitignore line syntax and the last-matching-line answer, relative to the
// directory the file governs.
#include "atlas/walk/ignore_file.h"

#include <gtest/gtest.h>

#include "walk_fixture.h"

namespace tovik::atlas::walk {
namespace {

// `rules` is gitignore text parsed fresh for each row. `is_dir` says whether `path` names a
// directory, which decides trailing-slash rules such as "build/".
struct Case {
  const char* name;
  std::string rules;
  std::string path;  // absolute; the file governs /p
  bool is_dir;
  MatchKind expected;
};

// Patterns without a slash match a name at any depth. A leading or inner slash anchors the pattern
// to /p, and the last matching line decides between Ignore and Whitelist.
TEST(IgnoreFile, AppliesGitignoreSemantics) {
  const Case cases[] = {
      {"name_pattern_matches_at_any_depth", "foo.py", "/p/a/b/foo.py", false, MatchKind::Ignore},
      {"name_pattern_matches_directories_too", "cache", "/p/a/cache", true, MatchKind::Ignore},
      {"leading_slash_anchors_to_the_file_directory", "/foo.py", "/p/foo.py", false, MatchKind::Ignore},
      {"leading_slash_does_not_match_deeper", "/foo.py", "/p/a/foo.py", false, MatchKind::None},
      {"inner_slash_anchors", "a/foo.py", "/p/a/foo.py", false, MatchKind::Ignore},
      {"inner_slash_does_not_match_deeper", "a/foo.py", "/p/x/a/foo.py", false, MatchKind::None},
      {"star_does_not_cross_directories", "src/*.py", "/p/src/a/b.py", false, MatchKind::None},
      {"trailing_slash_matches_directories", "build/", "/p/x/build", true, MatchKind::Ignore},
      {"trailing_slash_skips_files", "build/", "/p/build", false, MatchKind::None},
      {"negation_reincludes", "*.py\n!keep.py", "/p/keep.py", false, MatchKind::Whitelist},
      {"negation_leaves_others_ignored", "*.py\n!keep.py", "/p/other.py", false, MatchKind::Ignore},
      {"last_matching_line_wins", "!keep.py\n*.py", "/p/keep.py", false, MatchKind::Ignore},
      {"comment_lines_are_skipped", "#foo.py\n\n", "/p/foo.py", false, MatchKind::None},
      {"escaped_hash_is_a_pattern", "\\#foo.py", "/p/#foo.py", false, MatchKind::Ignore},
      {"escaped_bang_is_literal", "\\!x.py", "/p/!x.py", false, MatchKind::Ignore},
      {"trailing_spaces_are_trimmed", "foo.py   ", "/p/foo.py", false, MatchKind::Ignore},
      {"escaped_trailing_space_is_kept", "foo\\ ", "/p/foo ", false, MatchKind::Ignore},
      {"escaped_trailing_space_needs_the_space", "foo\\ ", "/p/foo", false, MatchKind::None},
      {"crlf_line_ends", "a.py\r\nb.py\r\n", "/p/b.py", false, MatchKind::Ignore},
      {"leading_double_star_matches_at_top", "**/gen/*.py", "/p/gen/x.py", false, MatchKind::Ignore},
      {"leading_double_star_matches_deeper", "**/gen/*.py", "/p/a/b/gen/x.py", false, MatchKind::Ignore},
      {"trailing_double_star_matches_contents", "docs/**", "/p/docs/a/b.py", false, MatchKind::Ignore},
      {"trailing_double_star_not_the_directory", "docs/**", "/p/docs", true, MatchKind::None},
      {"inner_double_star_matches_zero_directories", "a/**/z.py", "/p/a/z.py", false, MatchKind::Ignore},
      {"inner_double_star_matches_many_directories", "a/**/z.py", "/p/a/b/c/z.py", false, MatchKind::Ignore},
      {"case_sensitive", "*.PY", "/p/a.py", false, MatchKind::None},
      {"path_outside_directory", "*.py", "/q/a.py", false, MatchKind::None},
      {"directory_prefix_is_by_component", "*.py", "/pp/a.py", false, MatchKind::None},
      {"the_directory_itself_is_not_judged", "p", "/p", true, MatchKind::None},
  };
  for (const Case& c : cases) {
    // The first argument is the governed directory and the second is only recorded as the match's
    // source. Paths outside /p, including "/pp" which shares its prefix only as text, get None.
    const IgnoreFile file = IgnoreFile::parse("/p", "/p/.gitignore", c.rules);
    EXPECT_EQ(file.match(c.path, c.is_dir).kind, c.expected) << c.name;
  }
}

// `line` is 1-based and counts comment lines too: "# generated" is 1, "*.py" is 2 and "!keep.py"
// is 3. The rule keeps its "!" but loses its trailing spaces.
TEST(IgnoreFile, MatchNamesTheDecidingRule) {
  const IgnoreFile file = IgnoreFile::parse("/p", "/p/.ignore", "# generated\n*.py\n!keep.py   \n");
  // "keep.py" has no slash, so it matches the name in the subdirectory "sub". As the later line,
  // it wins over "*.py".
  const IgnoreMatch m = file.match("/p/sub/keep.py", false);
  EXPECT_EQ(m.kind, MatchKind::Whitelist);
  EXPECT_EQ(m.rule, "!keep.py");
  EXPECT_EQ(m.source, "/p/.ignore");
  EXPECT_EQ(m.line, 3u);
}

// "[abc" (an unclosed set) and "bad\" (a dangling escape) go into `invalid_lines` with their
// 1-based numbers and their text. Only "ok.py" becomes a rule, and it still matches.
TEST(IgnoreFile, KeepsInvalidLinesApartAndTheRestWorking) {
  const IgnoreFile file = IgnoreFile::parse("/", "/.ignore", "[abc\nok.py\nbad\\\n");
  ASSERT_EQ(file.invalid_lines().size(), 2u);
  EXPECT_EQ(file.invalid_lines()[0].line, 1u);
  EXPECT_EQ(file.invalid_lines()[0].text, "[abc");
  EXPECT_EQ(file.invalid_lines()[1].line, 3u);
  EXPECT_EQ(file.rules().size(), 1u);
  // A file governing "/" judges every absolute path.
  EXPECT_TRUE(file.match("/x/ok.py", false).is_ignore());
}

TEST(IgnoreFile, ReadCountsUnreadableFilesAsAbsent) {
  testing::FixtureTree tree;
  tree.write("p/.gitignore", "*.log\n");
  // A directory where the ignore file should be must read as no file, the same as a missing path.
  tree.mkdir("p/.ignore");  // a directory, not a file

  // `read` loads the file from disk and parses it for the directory "p". The rule then applies to
  // absolute paths below that directory.
  const auto present = IgnoreFile::read(tree.path("p"), tree.path("p/.gitignore"));
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->match((tree.path("p") / "x.log").string(), false).is_ignore());
  // A directory and a path that does not exist both give an empty result, not an error, so the
  // caller treats either as having no ignore file.
  EXPECT_FALSE(IgnoreFile::read(tree.path("p"), tree.path("p/.ignore")).has_value());
  EXPECT_FALSE(IgnoreFile::read(tree.path("p"), tree.path("p/.tovikignore")).has_value());
}

}  // namespace
}  // namespace tovik::atlas::walk
