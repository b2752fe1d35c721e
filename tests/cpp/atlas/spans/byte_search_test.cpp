// The sixteen-byte search and count must agree with the plain ones everywhere: at every start
// offset, with hits across block edges and in the tail, with repeated and overlapping prefixes,
// and with line breaks in numbers past what one byte lane holds.
#include "atlas/spans/byte_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tovik::atlas::spans {
namespace {

TEST(LiteralFinderTest, AgreesWithAPlainSearchFromEveryOffset) {
  std::string text;
  for (int i = 0; i < 7; ++i) text += std::string(13 + i, 'a') + "aab" + std::string(i, 'x') + "\n";
  text += "needle at the end: abcdefghijklmnopq";
  const std::string needles[] = {"a", "b", "ab", "aab", "aaab", "x\na", "abcdefghijklmnopq", "bcdefghijklmnopq",
                                 "zz", std::string(40, 'a'), text, text + "!"};
  for (const std::string& needle : needles) {
    SCOPED_TRACE(needle);
    const LiteralFinder finder(needle);
    for (size_t from = 0; from <= text.size() + 1; ++from) {
      const size_t expected = from > text.size() ? std::string_view::npos : std::string_view(text).find(needle, from);
      ASSERT_EQ(finder.find(text, from), expected) << "from " << from;
    }
  }
}

TEST(CountNewlinesTest, AgreesWithAPlainCountOverLongRuns) {
  std::string text;
  for (int i = 0; i < 9000; ++i) text += (i % 7 == 0 ? "line\n" : "\n");  // past 255 per lane
  for (const size_t skip : {size_t{0}, size_t{1}, size_t{15}, size_t{17}}) {
    for (const size_t length : {size_t{0}, size_t{5}, size_t{16}, size_t{31}, size_t{4096}, text.size() - skip}) {
      const char* begin = text.data() + skip;
      EXPECT_EQ(count_newlines(begin, begin + length), static_cast<uint64_t>(std::count(begin, begin + length, '\n')))
          << skip << " " << length;
    }
  }
}

}  // namespace
}  // namespace tovik::atlas::spans
