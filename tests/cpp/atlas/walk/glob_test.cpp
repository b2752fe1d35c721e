// Glob dialects: what the system dialect matches, its exact syntax errors and their positions,
// and where the gitignore dialect differs.
#include "atlas/walk/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace tovik::atlas::walk {
namespace {

// One table row: `name` labels the failure message, `pattern` is compiled anew for each row, and
// `expected` is whether it matches all of `text`.
struct MatchCase {
  const char* name;
  std::string pattern;
  std::string text;
  bool expected;
};

// Compiles every row in the given dialect. A pattern that fails to compile trips the ASSERT, which
// returns from this helper, so the rows after it in the table are not checked.
void expect_matches(GlobDialect dialect, const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    auto glob = Glob::compile(c.pattern, dialect);
    ASSERT_TRUE(glob.has_value()) << c.name << ": " << glob.error().to_string();
    EXPECT_EQ(glob->matches(c.text), c.expected) << c.name << ": '" << c.pattern << "' vs '" << c.text << "'";
  }
}

TEST(SystemGlob, MatchesTheWholeText) {
  expect_matches(GlobDialect::System, {
      {"star_crosses_directories", "src/*.py", "src/a/b.py", true},
      {"star_matches_empty", "a*", "a", true},
      {"star_needs_the_rest_to_match", "*.py", "a.pyc", false},
      {"question_matches_exactly_one_character", "a?c", "abc", true},
      {"question_does_not_match_nothing", "a?c", "ac", false},
      {"question_matches_slash", "a?b", "a/b", true},
      {"question_matches_one_multibyte_character", "caf?", "caf\u00e9", true},
      {"double_star_matches_zero_directories", "**/b.py", "b.py", true},
      {"double_star_matches_many_directories", "**/b.py", "x/y/b.py", true},
      {"double_star_keeps_component_boundary", "**/b.py", "xb.py", false},
      {"inner_double_star_matches_zero_directories", "a/**/b", "a/b", true},
      {"inner_double_star_matches_many_directories", "a/**/b", "a/x/y/b", true},
      {"inner_double_star_needs_whole_components", "a/**/b", "a/xb", false},
      {"trailing_double_star_matches_everything_below", "a/**", "a/b/c.py", true},
      {"trailing_double_star_needs_the_directory", "a/**", "ab/c.py", false},
      {"trailing_double_star_not_the_directory_itself", "a/**", "a", false},
      {"lone_double_star_matches_anything", "**", "x/y/z", true},
      {"set_member", "[abc].py", "b.py", true},
      {"set_non_member", "[abc].py", "d.py", false},
      {"range", "[a-c]x", "bx", true},
      {"negated_range_excludes", "[!a-c]x", "bx", false},
      {"negated_range_admits", "[!a-c]x", "dx", true},
      {"closing_bracket_first_is_member", "[]]", "]", true},
      {"negated_closing_bracket_first_is_member", "[!]]", "]", false},
      {"negated_closing_bracket_admits_other", "[!]]", "a", true},
      {"leading_hyphen_is_literal", "[-a]", "-", true},
      {"trailing_hyphen_is_literal", "[a-]", "-", true},
      {"metacharacters_literal_in_set_star", "[*?[]", "*", true},
      {"metacharacters_literal_in_set_bracket", "[*?[]", "[", true},
      {"metacharacters_literal_in_set_other", "[*?[]", "a", false},
      {"set_matches_slash", "a[/]b", "a/b", true},
      {"reversed_range_matches_nothing", "[z-a]", "m", false},
      {"range_in_unicode_order", "[\u03b1-\u03c9]", "\u03b2", true},
      {"case_sensitive", "*.PY", "a.py", false},
      {"leading_dot_needs_no_literal_match", "*.py", ".hidden.py", true},
      {"leading_dot_matched_by_question", "?env", ".env", true},
      {"no_implicit_prefix", "b.py", "ab.py", false},
      {"no_implicit_suffix", "a", "abc", false},
      {"backslash_is_an_ordinary_character", "a\\b", "a\\b", true},
      {"empty_pattern_matches_empty_text", "", "", true},
      {"empty_pattern_matches_nothing_else", "", "a", false},
      {"many_stars_fail_fast_without_backtracking", "*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
      // The literal runs that open, close and fill a pattern are checked before the simulation.
      {"shared_first_and_last_literal_needs_two_characters", "a*a", "a", false},
      {"shared_first_and_last_literal_matches_two", "a*a", "aa", true},
      {"inner_literal_must_appear_whole", "*pass*", "xpasx", false},
      {"inner_literal_found_anywhere", "*pass*", "a/b/xpassy.py", true},
      {"literal_suffix_of_multibyte_characters", "*\u00e9t\u00e9", "l\u00e9t\u00e9", true},
      {"invalid_text_byte_counts_as_replacement_character", "a\ufffd*", "a\xff.py", true},
      {"invalid_text_byte_is_one_character", "a?b", "a\xff" "b", true},
  });
}

TEST(SystemGlob, ReportsSyntaxErrorsWithCharacterPositions) {
  struct Case {
    const char* name;
    std::string pattern;
    size_t pos;
    std::string_view message;
  };
  // Each row must be refused with exactly this position and message constant. "ab**" and "**a"
  // fail on the recursive-component rule, not the wildcard rule, because only a run of three stars
  // gives kGlobWildcards.
  const Case cases[] = {
      {"unclosed_set", "[abc", 0, kGlobInvalidRange},
      {"unclosed_set_after_text", "x[", 1, kGlobInvalidRange},
      {"set_with_only_closing_bracket", "[]", 0, kGlobInvalidRange},
      {"negated_set_with_only_closing_bracket", "[!]", 0, kGlobInvalidRange},
      {"position_counts_characters_not_bytes", "\u00e9\u00e9[", 2, kGlobInvalidRange},
      {"three_stars", "***", 2, kGlobWildcards},
      {"three_stars_after_directory", "a/***", 4, kGlobWildcards},
      {"double_star_after_text", "ab**", 1, kGlobRecursiveComponent},
      {"double_star_before_text", "**a", 2, kGlobRecursiveComponent},
      {"double_star_inside_component", "a/**b", 4, kGlobRecursiveComponent},
  };
  // `compile` with no dialect is used here. Its errors match the system dialect's constants, as
  // "[abc" gives kGlobInvalidRange.
  for (const Case& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_FALSE(glob.has_value()) << c.name;
    EXPECT_EQ(glob.error().pos, c.pos) << c.name;
    EXPECT_EQ(glob.error().message, c.message) << c.name;
  }
  // `to_string` puts the position and the message into one line. The access check logs this same
  // text for an invalid denied pattern.
  EXPECT_EQ(Glob::compile("[abc").error().to_string(), "Pattern syntax error near position 0: invalid range pattern");
  // A star run that shares a component with text is reported from that component, as here at
  // position 0 for "a**".
  EXPECT_EQ(Glob::compile("a**").error().to_string(),
            "Pattern syntax error near position 0: recursive wildcards must form a single path component");
}

// The gitignore dialect stops `*`, `?` and sets at "/". A backslash escapes the next character,
// "^" negates a set like "!", and a star run is recursive only when it is a whole component;
// inside one it acts as a single `*`.
TEST(GitignoreGlob, WildcardsStopAtSlashAndBackslashEscapes) {
  expect_matches(GlobDialect::Gitignore, {
      {"star_stops_at_slash", "*.py", "a/b.py", false},
      {"star_within_component", "src/*.py", "src/a.py", true},
      {"question_stops_at_slash", "a?b", "a/b", false},
      {"set_never_matches_slash", "a[/]b", "a/b", false},
      {"caret_negates_set", "[^a]x", "bx", true},
      {"escaped_star_is_literal", "\\*", "*", true},
      {"escaped_star_matches_only_star", "\\*", "a", false},
      {"escaped_bracket_inside_set", "[\\]]", "]", true},
      {"double_star_crosses_directories", "**/x.py", "a/b/x.py", true},
      {"longer_star_run_as_component_is_recursive", "***/x", "a/b/x", true},
      {"star_run_inside_component_is_single_star", "a**b", "axyb", true},
      {"star_run_inside_component_stops_at_slash", "a**b", "ax/yb", false},
      {"trailing_double_star_crosses_directories", "docs/**", "docs/a/b.py", true},
  });
}

TEST(GitignoreGlob, RejectsUnclosedSetsAndDanglingBackslash) {
  EXPECT_EQ(Glob::compile("[abc", GlobDialect::Gitignore).error().message, kGlobUnclosedClass);
  EXPECT_EQ(Glob::compile("[]", GlobDialect::Gitignore).error().message, kGlobUnclosedClass);
  EXPECT_EQ(Glob::compile("abc\\", GlobDialect::Gitignore).error().message, kGlobDanglingEscape);
  EXPECT_TRUE(Glob::compile("a/**b", GlobDialect::Gitignore).has_value());
}

TEST(GlobSet, ReportsTheFirstMatchingPattern) {
  GlobSet set;
  // All three patterns compile in the default dialect, so the result is dereferenced directly.
  for (const char* p : {"*.txt", "src/*", "*.py"}) set.add(*Glob::compile(p));
  EXPECT_EQ(set.first_match("src/a.py"), 1u);
  EXPECT_EQ(set.first_match("a.py"), 2u);
  EXPECT_EQ(set.first_match("a.rs"), std::nullopt);
  EXPECT_EQ(GlobSet().first_match(""), std::nullopt);
}

}  // namespace
}  // namespace tovik::atlas::walk
