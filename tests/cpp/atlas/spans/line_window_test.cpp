// Reading a window of lines: what comes back, where the byte bound cuts, and which faults are
// errors (inside the window) and which are not (before it).
#include "atlas/spans/line_window.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace tovik::atlas::spans {
namespace {

using core::atlas_errors::ParseError;

// The window of `path`, opened here as the access check would hand it over.
std::expected<std::string, core::AtlasError> window(const std::filesystem::path& path, uint64_t start, uint64_t end,
                                                    uint64_t max_bytes) {
  // The descriptor is opened read-only with close-on-exec and then moved into read_line_window, so
  // each call gives up ownership of its own fd.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // EXPECT rather than ASSERT, since the helper must return a value: a failed open is recorded as
  // a test failure, and the negative descriptor is still passed on.
  EXPECT_GE(fd.get(), 0) << path;
  return read_line_window(std::move(fd), path, start, end, max_bytes);
}

// One table row. start and end are a 1-based, inclusive line range ("a\nb\nc\n" with 2-3 gives
// "b\nc\n"). An empty expected string means the read must fail with the no-content ParseError, not
// return empty text.
struct WindowCase {
  const char* name;
  std::string content;
  uint64_t start;
  uint64_t end;
  uint64_t max_bytes;
  std::string expected;  // empty: the no-content error
};

TEST(LineWindowTest, ReturnsWholeLinesWithinTheBound) {
  // Bound example: "abcd\n" plus "ef\n" is 5+3=8 bytes. A bound of 8 keeps both lines, 7 keeps
  // only the first, and 4 leaves nothing, so the read errors. Lines are never cut partway. The
  // window also stops at the first line that does not fit, even if a shorter line follows.
  const WindowCase cases[] = {
      {"middle_lines", "a\nb\nc\n", 2, 3, 8192, "b\nc\n"},
      {"crlf_lines_end_in_newline_alone", "a\r\nb\r\nc\r\n", 2, 3, 8192, "b\nc\n"},
      {"last_line_gets_a_newline", "a\nb", 1, 2, 8192, "a\nb\n"},
      {"end_past_the_file", "a\nb\n", 2, 40, 8192, "b\n"},
      {"bound_fits_both", "abcd\nef\nghi\n", 1, 2, 8, "abcd\nef\n"},
      {"bound_cuts_second", "abcd\nef\nghi\n", 1, 2, 7, "abcd\n"},
      {"bound_exactly_first", "abcd\nef\nghi\n", 1, 2, 5, "abcd\n"},
      {"bound_below_first", "abcd\nef\nghi\n", 1, 2, 4, ""},
      {"long_line_ends_the_span_before_a_short_one", "a\nlonger line\nb\n", 1, 3, 6, "a\n"},
      {"start_past_the_file", "a\nb\n", 3, 5, 8192, ""},
      {"empty_file", "", 1, 1, 8192, ""},
      {"empty_line_counts", "\n\nx\n", 2, 2, 8192, "\n"},
      {"invalid_line_before_the_window_is_passed_over", "\xFF\xFE\nok\n", 2, 2, 8192, "ok\n"},
  };
  test_support::TempTree tree;
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tree.write("f.py", c.content);
    auto text = window(path, c.start, c.end, c.max_bytes);
    // The failure message echoes start and end as requested. For start_past_the_file it reads
    // "Requested span 3-5 produced no content (file may be shorter)".
    if (c.expected.empty()) {
      ASSERT_FALSE(text.has_value());
      const auto* e = text.error().get<ParseError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->path, path);
      EXPECT_EQ(e->message, fmt::format("Requested span {}-{} produced no content (file may be shorter)", c.start,
                                        c.end));
    } else {
      // Streaming the error text makes an unexpected failure show its cause in the test output.
      ASSERT_TRUE(text.has_value()) << text.error().to_string();
      EXPECT_EQ(*text, c.expected);
    }
  }
}

TEST(LineWindowTest, ReadsOnlyTheHeadOfAHugeFile) {
  test_support::TempTree tree;
  std::string content;
  for (int i = 1; i <= 200000; ++i) content += "line " + std::to_string(i) + "\n";
  content += "\xFF\xFF\n";  // never reached: reading stops after the window
  const auto path = tree.write("big.py", content);
  auto text = window(path, 150000, 150001, 8192);
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(*text, "line 150000\nline 150001\n");
}

// "\xC3(" is a lead byte followed by a byte that cannot continue it. It sits inside the window
// 1-3, so unlike an invalid line before the window, it fails the whole read.
TEST(LineWindowTest, InvalidLineInsideTheWindowFails) {
  test_support::TempTree tree;
  const auto path = tree.write("f.py", "ok\n\xC3(\nok\n");
  auto text = window(path, 1, 3, 8192);
  ASSERT_FALSE(text.has_value());
  const auto* e = text.error().get<ParseError>();
  ASSERT_NE(e, nullptr);
  // The line number counts from the start of the file. to_string adds the file path under the
  // "Failed to parse Python file" prefix.
  EXPECT_EQ(e->message, "Failed to read line 2: stream did not contain valid UTF-8");
  EXPECT_EQ(text.error().to_string(),
            "Failed to parse Python file '" + path.string() +
                "': Failed to read line 2: stream did not contain valid UTF-8");
}

TEST(LineWindowTest, ReadFailureIsReportedWhereTheWindowStarts) {
  test_support::TempTree tree;
  std::filesystem::create_directories(tree.root() / "pkg");
  auto directory = window(tree.root() / "pkg", 3, 4, 8192);
  ASSERT_FALSE(directory.has_value());
  const auto* e = directory.error().get<ParseError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "Failed to read line 3: Is a directory (os error 21)");
}

}  // namespace
}  // namespace tovik::atlas::spans
