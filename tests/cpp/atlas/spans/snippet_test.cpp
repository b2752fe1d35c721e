// Snippets of ranked spans: the plain window while it holds the matched line, fewer context lines
// when long ones crowd it out, and a matched line longer than the bound cut around the match on
// character boundaries.
#include "atlas/spans/snippet.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/temp_tree.h"

namespace tovik::atlas::spans {
namespace {

using core::atlas_errors::ParseError;

std::string repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The lines reach compose_snippet already split, without line breaks. matched is the 1-based line
// that must survive. needle places the cut when that line alone is longer than the bound.
struct ComposeCase {
  const char* name;
  std::vector<std::string> lines;  // the first is line 1
  uint64_t matched;
  uint64_t max_bytes;
  std::string needle;
  std::string expected;
};

TEST(SnippetTest, ComposeKeepsTheMatchedLine) {
  const std::string xs = repeat("x", 50);
  const std::string accents = repeat("\u00E9", 30);  // two bytes each
  // With bound 16, one byte goes to the newline, leaving 15. In match_in_the_middle the 6-byte
  // needle keeps 4 bytes before it and 5 after. When the needle alone exceeds the room (20 bytes
  // vs 10), the cut starts at the match. In the accent rows a cut that would split an é keeps only
  // whole characters: "NAME" plus two é is 8 bytes, so the snippet ends under its bound of 10.
  const ComposeCase cases[] = {
      {"whole_window_when_it_fits", {"a", "b", "MATCH", "c", "d"}, 3, 8192, "MATCH", "a\nb\nMATCH\nc\nd\n"},
      {"window_cut_after_the_matched_line_stays", {"a", "MATCH", xs}, 2, 20, "MATCH", "a\nMATCH\n"},
      {"long_context_before_gives_way", {xs, "y", "MATCH", "z"}, 3, 20, "MATCH", "y\nMATCH\nz\n"},
      {"long_context_on_both_sides_gives_way", {xs, "MATCH", xs, "z"}, 2, 20, "MATCH", "MATCH\n"},
      {"matched_line_filling_the_bound_exactly", {"a", "MATCH"}, 2, 6, "MATCH", "MATCH\n"},
      {"match_in_the_head_keeps_the_head", {"NAME = '" + xs + "'"}, 1, 16, "NAME", "NAME = 'xxxxxxx\n"},
      {"match_at_the_end", {xs + "NEEDLE"}, 1, 16, "NEEDLE", "xxxxxxxxxNEEDLE\n"},
      {"match_in_the_middle", {repeat("x", 30) + "NEEDLE" + repeat("y", 30)}, 1, 16, "NEEDLE",
       "xxxxNEEDLEyyyyy\n"},
      {"match_ignoring_ascii_case", {xs + "needle"}, 1, 16, "NEEDLE", "xxxxxxxxxneedle\n"},
      {"no_match_keeps_the_head", {xs}, 1, 11, "ABSENT", "xxxxxxxxxx\n"},
      {"match_longer_than_the_bound_starts_with_it", {"xx" + repeat("ABCDE", 4) + "yy"}, 1, 11, "ABCDEABCDEABCDEABCDE",
       "ABCDEABCDE\n"},
      {"head_cut_before_a_split_character", {"NAME" + accents}, 1, 10, "NAME", "NAME\u00E9\u00E9\n"},
      {"start_moved_past_a_split_character", {accents + "NEEDLE"}, 1, 12, "NEEDLE", "\u00E9\u00E9NEEDLE\n"},
      {"shrunk_file_gives_the_plain_window", {"a"}, 3, 8192, "MATCH", "a\n"},
      {"shrunk_file_with_nothing_that_fits", {xs}, 3, 20, "MATCH", ""},
  };
  for (const ComposeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SnippetRequest request{
        .first = 1, .last = c.lines.size() + 2, .matched = c.matched, .max_bytes = c.max_bytes, .needle = c.needle};
    const std::string snippet = compose_snippet(c.lines, request);
    EXPECT_EQ(snippet, c.expected);
    EXPECT_LE(snippet.size(), c.max_bytes);
  }
}

std::expected<std::string, core::AtlasError> snippet_of(const std::filesystem::path& path,
                                                        const SnippetRequest& request) {
  // Opened read-only, with ownership of the descriptor handed to read_snippet, exactly as the
  // window helper does.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0) << path;
  return read_snippet(std::move(fd), path, request);
}

TEST(SnippetTest, ReadsTheWindowOfAFile) {
  test_support::TempTree tree;
  // The long line is 9 + 10000 + 1 = 10010 bytes, over the 8192 bound. TABLE sits at its head, so
  // the cut keeps the first 8191 bytes and adds the newline. The line after it, "\xC3(", is not
  // UTF-8.
  const std::string long_line = "TABLE = '" + repeat("x", 10000) + "'";
  const auto path = tree.write("gen.py", "a\nb\n" + long_line + "\r\n\xC3(\nc\nd\n");
  const struct {
    const char* name;
    uint64_t first;
    uint64_t last;
    uint64_t matched;
    std::string expected;
  } cases[] = {
      {"long_matched_line_is_cut", 1, 5, 3, long_line.substr(0, 8191) + "\n"},
      {"context_before_the_long_line", 1, 2, 2, "a\nb\n"},
      {"line_after_it_shown_with_replacement_characters", 2, 6, 4, "\uFFFD(\nc\nd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = snippet_of(path, {.first = c.first, .last = c.last, .matched = c.matched, .max_bytes = 8192,
                                  .needle = "TABLE"});
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(SnippetTest, NothingToShowFailsAsAWindowReadDoes) {
  test_support::TempTree tree;
  const auto path = tree.write("f.py", "a\nb\n");
  auto text = snippet_of(path, {.first = 3, .last = 7, .matched = 5, .max_bytes = 8192, .needle = "a"});
  ASSERT_FALSE(text.has_value());
  const auto* e = text.error().get<ParseError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, path);
  EXPECT_EQ(e->message, "Requested span 3-7 produced no content (file may be shorter)");
}

}  // namespace
}  // namespace tovik::atlas::spans
