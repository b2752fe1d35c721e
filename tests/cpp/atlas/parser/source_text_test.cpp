// The byte-level rules of a parse: line counting, the line of a syntax error, cache keys of
// paths, the byte order mark and the digest.
#include "atlas/parser/source_text.h"

#include <gtest/gtest.h>

#include <string>

#include "atlas/parser/parser_fixture.h"

namespace tovik::atlas::parser {
namespace {

// A count is the number of line feeds, plus one when the text is not empty and does not end in
// one. A lone "\r" does not count, so "a\rb" is 1 line.
TEST(CountLines, CountsLineFeedsAndAnUnterminatedLastLine) {
  struct Case {
    std::string text;
    uint64_t lines;
  };
  const Case cases[] = {
      {"", 0},           {"a", 1},        {"a\n", 1},      {"a\n\nb", 3},
      {"\n", 1},         {"a\r\nb\r\n", 2}, {"a\rb", 1},     {"a\n\n", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(count_lines(c.text), c.lines) << '"' << c.text << '"';
}

TEST(SyntaxErrorLine, TakesTheNumberAfterTheFirstMention) {
  struct Case {
    std::string text;
    uint64_t line;
  };
  // The first "line " followed by digits gives the line, even inside a word and with leading
  // zeros. No digits, or a number too big for uint64 (such as 18446744073709551616), gives 0.
  const Case cases[] = {
      {"SyntaxError: invalid syntax (<unknown>, line 3)", 3},
      {"line 12 and then line 40", 12},
      {"no number here", 0},
      {"line x", 0},
      {"deadline 5", 5},  // "line " inside a word still counts
      {"line 18446744073709551615", 18446744073709551615ull},
      {"line 18446744073709551616", 0},
      {"line 007)", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_syntax_error_line(c.text), c.line) << c.text;
}

TEST(PathCacheKey, ComparesComponentByComponent) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Doubled separators, a trailing separator and an inner "." compare equal. A leading "./", a
  // root and ".." are all kept, so those paths differ.
  const Case cases[] = {
      {"a/b.py", "a//b.py", true},
      {"a/b", "a/b/", true},
      {"a/./b.py", "a/b.py", true},
      {"/a/b.py", "a/b.py", false},
      {"./a.py", "a.py", false},
      {"a/../b.py", "b.py", false},
      {"//a", "/a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_cache_key(c.a) == path_cache_key(c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(ReadUtf8File, AcceptsOnlyValidUtf8WhereverItStarts) {
  struct Case {
    std::string label;
    std::string bytes;
    bool valid;
  };
  // The valid cases place multi-byte sequences across an 8-byte boundary and at the end.
  // Truncated, surrogate and overlong forms must be refused, and valid text is returned byte for
  // byte.
  const Case cases[] = {
      {"ascii", "x = 1\n", true},
      {"two_byte_across_a_word", "1234567\xC3\xA9", true},
      {"four_byte", "s = '\xF0\x9F\x90\x8D'", true},
      {"bad_byte_after_a_word", "12345678\xFF", false},
      {"truncated_at_end", "abc\xE2\x82", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"overlong", "\xC0\xAF", false},
  };
  testing::SnippetDir dir;
  for (const Case& c : cases) {
    auto text = read_utf8_file(dir.write(c.label + ".py", c.bytes));
    EXPECT_EQ(text.has_value(), c.valid) << c.label;
    if (text) {
      EXPECT_EQ(*text, c.bytes) << c.label;
    } else {
      EXPECT_EQ(text.error(), "stream did not contain valid UTF-8") << c.label;
    }
  }
}

TEST(StripBom, RemovesOnlyALeadingMark) {
  // Only the full three-byte mark at the start is removed. A mark later in the text, or a two-byte
  // prefix of it, stays as it is.
  EXPECT_EQ(strip_bom("\xEF\xBB\xBFx = 1"), "x = 1");
  EXPECT_EQ(strip_bom("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
  EXPECT_EQ(strip_bom("\xEF\xBB"), "\xEF\xBB");
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tovik::atlas::parser
