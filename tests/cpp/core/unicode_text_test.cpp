// Trimming by the White_Space property and full lower-casing, shared by queries, docstrings,
// ignore lines and the firewall's package names.
#include "core/unicode_text.h"

#include <gtest/gtest.h>

namespace tovik::core {
namespace {

// Characters with the White_Space property go from both ends, multi-byte ones included (U+00A0,
// U+3000, U+202F, U+0085, U+2028), but U+200B does not; a byte that does not begin a valid
// character ends the trim on its side and stays.
TEST(UnicodeText, TrimRemovesOnlyWhiteSpaceCharacters) {
  const struct {
    const char* name;
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"ascii blanks and controls", " \t\n\v\f\rx y\r\n", "x y"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xAF", "x"},
      {"next line and line separator", "\xC2\x85x\xE2\x80\xA8", "x"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"invalid bytes stop the trim and stay", " \xFFx\xE3\x80 ", "\xFFx\xE3\x80"},
      {"a lone continuation byte at the end stays", "x\x80", "x\x80"},
      {"only white space", " \xC2\xA0 ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.name;
}

// Full lower-casing can change a character's length and depends on context: the last Σ of a word
// becomes ς while the others become σ, and İ becomes i followed by U+0307.
TEST(UnicodeText, LowerCasingIsFullNotOneToOne) {
  const struct {
    const char* name;
    std::string_view text;
    std::string lower;
  } cases[] = {
      {"ascii", "Get_User42", "get_user42"},
      {"latin with accents", "\xC3\x89""COLE", "\xC3\xA9""cole"},
      {"greek final sigma", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},
      {"dotted capital I becomes two characters", "\xC4\xB0", "i\xCC\x87"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.lower) << c.name;
}

}  // namespace
// The same trim given std::string input; space between words is kept, and a text of white space
// alone trims to empty.
TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii", " \t main\r\n", "main"},
      {"no_break_and_ideographic", "\u00a0main\u3000", "main"},
      {"line_separator", "\u2028abc\u2029", "abc"},
      {"inner_space_kept", " a b ", "a b"},
      {"only_space", " \n\t", ""},
      {"non_space_multibyte_kept", "\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"zero_width_space_is_not_white_space", "\u200bx\u200b", "\u200bx\u200b"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.name;
}

}  // namespace tovik::core
