// Lossy UTF-8 decoding (one U+FFFD per maximal invalid subsequence), validity checks and the
// text of operating-system errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/io_error.h"
#include "core/text.h"

namespace tovik::core {
namespace {

// The three bytes EF BF BD, the UTF-8 encoding of U+FFFD, which lossy decoding puts in place of
// each invalid subsequence.
constexpr std::string_view R = "\xef\xbf\xbd";

// The expected text: `pattern` with each "~" standing for one U+FFFD.
std::string replaced(std::string_view pattern) {
  // Built byte by byte, so "a~z" becomes 61, EF, BF, BD, 7A; every other byte of the pattern,
  // invalid ones included, is copied as it stands.
  std::string out;
  for (const char c : pattern) {
    if (c == '~') {
      out += R;
    } else {
      out += c;
    }
  }
  return out;
}

// The count of "~" in each expected text is the number of maximal invalid subsequences: a cut-off
// prefix of a valid sequence, such as E2 82, is one, while a byte that can never start one (C0,
// F5, FF) or a wrong second byte after E0, ED or F4 stands alone, so each byte after it counts
// again.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubsequenceOnce) {
  const struct {
    const char* name;
    std::string_view bytes;
    std::string expected;
  } cases[] = {
      {"valid text unchanged", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"lone continuation byte", "a\x80z", replaced("a~z")},
      {"two continuation bytes are two subsequences", "\x80\x80", replaced("~~")},
      {"truncated three-byte sequence is one", "\xe2\x82z", replaced("~z")},
      {"truncated four-byte sequence at end is one", "\xf0\x9f\x98", replaced("~")},
      {"overlong lead C0 alone", "\xc0\xaf", replaced("~~")},
      {"E0 needs A0..BF next", "\xe0\x80\x80", replaced("~~~")},
      {"surrogate ED A0 80", "\xed\xa0\x80", replaced("~~~")},
      {"above U+10FFFF", "\xf4\x90\x80\x80", replaced("~~~~")},
      {"F5 and FF are never valid", "\xf5\xff", replaced("~~")},
      {"interrupted sequence keeps the next character", "\xe2\x82\xc3\xa9", replaced("~\xc3\xa9")},
      // The Unicode standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"standard example", "a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d", replaced("a~~~b~c~~d")},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << c.name;
    // Only valid input comes back unchanged, so comparing the bytes with the expected text tells
    // what is_valid_utf8 must answer; the empty text counts as valid.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.name;
  }
}

TEST(PathText, DecodesBytesLossily) {
  EXPECT_EQ(path_text(std::filesystem::path("a/\xff/b.py")), replaced("a/~/b.py"));
}

TEST(OsErrorText, MessageThenNumber) {
  // The expected numbers are the platform's errno values, printed after the system's message.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(IoError::from_errno(EISDIR).to_string(), "Is a directory (os error 21)");
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::not_a_directory)).to_string(),
            "Not a directory (os error 20)");
  // A message given directly is printed alone, with no number after it.
  EXPECT_EQ(IoError::with_message("custom").to_string(), "custom");
}

}  // namespace
// The result is the offset of the lead byte of the first bad sequence, or npos when the whole text
// is valid; a cut-off sequence such as "abc" E2 82 reports its lead at 3.
TEST(Utf8ValidationTest, PointsAtTheFirstBadSequence) {
  struct Case {
    const char* name;
    std::string text;
    size_t bad;
  };
  constexpr size_t ok = std::string_view::npos;
  // In the long-run cases the offset counts every byte before the bad one: 33 bytes of "a", two of
  // é and 9 of "b" put FF at 44.
  const Case cases[] = {
      {"ascii", "plain ascii text, longer than eight bytes", ok},
      {"two_three_four_byte_forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ok},
      {"largest_scalar", "\xF4\x8F\xBF\xBF", ok},
      {"lone_continuation", "abcdefghij\x80", 10},
      {"overlong_two_byte", "\xC0\x80", 0},
      {"overlong_three_byte", "ab\xE0\x80\x80", 2},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above_u10ffff", "\xF4\x90\x80\x80", 0},
      {"truncated_at_end", "abc\xE2\x82", 3},
      {"truncated_before_newline", "\xE2\x82\n", 0},
      // Inside and after the runs of ASCII that are skipped a word at a time.
      {"bad_after_a_long_ascii_run", std::string(37, 'a') + "\x80" + std::string(20, 'b'), 37},
      {"bad_at_the_end_of_a_block", std::string(31, 'a') + "\xFF" + "z", 31},
      {"valid_characters_between_long_runs",
       std::string(33, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\xFF" + std::string(40, 'c'), 44},
      {"valid_characters_only", std::string(50, 'a') + "\xE2\x82\xAC" + std::string(50, 'b'), ok},
  };
  for (const Case& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.bad) << c.name;
}

}  // namespace tovik::core
