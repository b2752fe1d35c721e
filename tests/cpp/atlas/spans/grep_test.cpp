// The buffer grep must give the same lines a line-by-line reader would: one hit per line, line
// breaks never part of a match, the limit stopping the read; lines that are not UTF-8 are matched
// as they are shown (U+FFFD) and reported only when such a reader reaches them.
#include "atlas/spans/grep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::atlas::spans {
namespace {

struct GrepCase {
  const char* name;
  std::string text;
  std::string query;
  size_t limit;
  std::vector<uint64_t> lines;
  uint64_t first_invalid_line;  // 0: every line read is UTF-8
};

TEST(LiteralSearcherTest, FindsLinesLikeALineReader) {
  const GrepCase cases[] = {
      {"one_hit_per_line", "foo foo\nbar\nfoo\n", "foo", 10, {1, 3}, 0},
      {"case_sensitive", "Foo\nfoo\nFOO\n", "foo", 10, {2}, 0},
      {"leading_space_is_part_of_the_query", "x = foo\nfoo()\n", " foo", 10, {1}, 0},
      {"last_line_without_break", "a\nb\nfoo", "foo", 10, {3}, 0},
      {"crlf_lines_number_alike", "a\r\nfoo\r\n\r\nfoo", "foo", 10, {2, 4}, 0},
      {"carriage_return_is_not_in_the_line", "foo\r\n", "foo\r", 10, {}, 0},
      {"lone_carriage_return_stays_in_a_last_line", "foo\r", "foo\r", 10, {1}, 0},
      {"inner_carriage_return_matches", "a\rb\n", "a\rb", 10, {1}, 0},
      {"query_never_spans_a_line_break", "foo\nbar\n", "o\nb", 10, {}, 0},
      {"empty_lines_are_counted", "\n\n\nfoo\n", "foo", 10, {4}, 0},
      {"limit_stops_at_the_first_hits", "foo1\nfoo2\nfoo3\nfoo4\nfoo5\n", "foo", 3, {1, 2, 3}, 0},
      {"hit_at_the_very_start_and_end", "foo", "foo", 10, {1}, 0},
      {"utf8_text_matches_bytes", "caf\xC3\xA9\nna\xC3\xAFve\n", "\xC3\xAFv", 10, {2}, 0},
      {"invalid_line_before_a_hit_keeps_the_hit", "ok\n\xFF\nfoo\n", "foo", 10, {3}, 2},
      {"invalid_line_after_the_limit_is_never_read", "foo\n\xFF\n", "foo", 1, {1}, 0},
      {"invalid_line_without_hits_still_read", "a\nb\n\xC3(\n", "zzz", 10, {}, 3},
      {"invalid_bytes_in_a_hit_line", "foo\xFF\nfoo\n", "foo", 1, {1}, 1},
      {"first_invalid_line_is_reported", "\xFF\nfoo\n\xFE\n", "foo", 10, {2}, 1},
      {"replacement_character_matches_invalid_bytes", "a\nx\xFFy\n", "x\uFFFDy", 10, {2}, 2},
      {"one_replacement_per_invalid_sequence", "\xE2\x82(\n", "\uFFFD(", 10, {1}, 1},
      {"invalid_sequence_before_a_line_break_keeps_the_lines", "\xE2\x82\nfoo\n", "foo", 10, {2}, 1},
  };
  for (const GrepCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> lines;
    EXPECT_EQ(LiteralSearcher(c.query).find_lines(c.text, c.limit, lines), c.first_invalid_line);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(LiteralSearcherTest, CountsLinesAcrossALargeBuffer) {
  std::string text;
  for (int i = 1; i <= 20000; ++i) text += (i % 997 == 0 ? "needle here\n" : "plain line of text\n");
  std::vector<uint64_t> lines;
  EXPECT_EQ(LiteralSearcher("needle").find_lines(text, 1000, lines), 0u);
  std::vector<uint64_t> expected;
  for (uint64_t i = 997; i <= 20000; i += 997) expected.push_back(i);
  EXPECT_EQ(lines, expected);
}


}  // namespace
}  // namespace tovik::atlas::spans
