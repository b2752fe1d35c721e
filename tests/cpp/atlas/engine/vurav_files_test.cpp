// The engine's file-level span operations on a real project tree: grep_spans, glob_python_files
// and read_span, with the walk, the access check, the globs and their log scopes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "atlas/engine/vurav.h"
#include "support/log_lines.h"
#include "support/temp_tree.h"

namespace tovik::atlas {
namespace {

using core::atlas_errors::AtlasUnavailable;
using core::atlas_errors::ParseError;
using core::atlas_errors::WalkError;
using test_support::LogLines;
using test_support::TempTree;

// A grep hit reduced to its file and line, with defaulted equality so that whole vectors of hits
// compare in one assertion.
struct Line {
  std::string path;
  uint64_t line;
  bool operator==(const Line&) const = default;
};

// gtest finds this overload by argument-dependent lookup and uses it to print a Line as path:line
// in failure messages instead of raw bytes.
void PrintTo(const Line& line, std::ostream* out) { *out << line.path << ":" << line.line; }

// Checks that every hit has the shape grep_spans gives (a one-line span, grep flag set, no kind,
// no snippet, score zero) before it keeps only path and line.
std::vector<Line> lines_of(const std::vector<SpanHit>& hits) {
  std::vector<Line> out;
  for (const SpanHit& hit : hits) {
    EXPECT_EQ(hit.line_start, hit.line_end);
    EXPECT_TRUE(hit.is_grep);
    EXPECT_FALSE(hit.kind.has_value());
    EXPECT_FALSE(hit.snippet.has_value());
    EXPECT_EQ(hit.score, 0.0f);
    out.push_back({hit.file_path, hit.line_start});
  }
  // Sorting by path, then by line, removes the walk order, which the expected lists do not fix;
  // for example "app/api/routes.py" sorts before "app/users.py" because "api" < "users".
  std::sort(out.begin(), out.end(), [](const Line& a, const Line& b) {
    return a.path != b.path ? a.path < b.path : a.line < b.line;
  });
  return out;
}

class VuravFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("app/users.py", "def get_user(uid):\n    return fetch_user(uid)  # fetch_user\n\nUSER = 1\n");
    tree_.write("app/api/routes.py", "from app.users import get_user\n\n\ndef route():\n    return get_user(1)\n");
    // Here get_user starts the line, and in pkg/test_b.py it follows a quote; so a query with a
    // leading space misses both files.
    tree_.write("test_root.py", "get_user\n");
    tree_.write("pkg/test_b.py", "x = 'get_user'\n");
    tree_.write("app/password_tools.py", "get_user\n");  // denied by "*password*"
    tree_.write("build/gen.py", "get_user\n");           // ignored by the filter
    tree_.write("notes.txt", "get_user\n");              // not a Python file
    // README.md is not Python, so grep and glob skip it, but read_span can still read it; .env is
    // refused by read_span's access check.
    tree_.write("README.md", "# title\nget_user docs\n");
    tree_.write(".env", "SECRET=1\n");
    auto engine = Vurav::open(tree_.root());
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    engine_.emplace(std::move(*engine));
  }

  TempTree tree_;
  std::optional<Vurav> engine_;
};

// The expected hits leave out the denied, the filtered and the non-Python files, which leaves five
// lines from four files.
TEST_F(VuravFilesTest, GrepFindsLinesOfAllowedPythonFiles) {
  auto hits = engine_->grep_spans("get_user", 100, std::nullopt);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  EXPECT_EQ(lines_of(*hits), (std::vector<Line>{{"app/api/routes.py", 1},
                                                {"app/api/routes.py", 5},
                                                {"app/users.py", 1},
                                                {"pkg/test_b.py", 1},
                                                {"test_root.py", 1}}));
  // Exact bytes: another case or a leading space narrows the hits.
  auto upper = engine_->grep_spans("GET_USER", 100, std::nullopt);
  // The match is case-sensitive, so the upper-case query finds nothing.
  ASSERT_TRUE(upper.has_value());
  EXPECT_TRUE(upper->empty());
  // The leading space matches only after "def", "import" and "return", which keeps the three lines
  // in app/ and drops test_root.py and pkg/test_b.py.
  auto spaced = engine_->grep_spans(" get_user", 100, std::nullopt);
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(lines_of(*spaced),
            (std::vector<Line>{{"app/api/routes.py", 1}, {"app/api/routes.py", 5}, {"app/users.py", 1}}));
}

// The glob is matched against the path relative to the project root, not against the bare file
// name.
TEST_F(VuravFilesTest, GrepPathGlobSelectsFilesByRelativePath) {
  struct Case {
    const char* glob;
    std::vector<Line> expected;
  };
  const Case cases[] = {
      {"app/*", {{"app/api/routes.py", 1}, {"app/api/routes.py", 5}, {"app/users.py", 1}}},  // "*" crosses "/"
      {"**/test_*.py", {{"pkg/test_b.py", 1}, {"test_root.py", 1}}},
      {"*.txt", {}},
  };
  for (const Case& c : cases) {
    auto hits = engine_->grep_spans("get_user", 100, std::string(c.glob));
    ASSERT_TRUE(hits.has_value()) << c.glob << ": " << hits.error().to_string();
    EXPECT_EQ(lines_of(*hits), c.expected) << c.glob;
  }
}

TEST_F(VuravFilesTest, GrepLimitStopsInsideTheFirstFile) {
  TempTree tree;
  tree.write("only.py", "hit 1\nmiss\nhit 2\nhit 3\nhit 4\nhit 5\n");
  auto engine = Vurav::open(tree.root());
  ASSERT_TRUE(engine.has_value());
  auto hits = engine->grep_spans("hit", 3, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(lines_of(*hits), (std::vector<Line>{{"only.py", 1}, {"only.py", 3}, {"only.py", 4}}));
}

// "[" is an invalid glob (see the next test), so getting an empty result and no error shows that
// the blank-query and zero-limit returns come before the glob is compiled; whitespace with a
// multibyte character also counts as blank.
TEST_F(VuravFilesTest, BlankQueryOrZeroLimitReturnsNothingWithoutCompilingTheGlob) {
  const std::pair<std::string, uint64_t> cases[] = {{"   ", 10}, {"\t\xE2\x80\x83\n", 10}, {"get_user", 0}};
  for (const auto& [query, limit] : cases) {
    auto hits = engine_->grep_spans(query, limit, std::string("["));
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    EXPECT_TRUE(hits->empty());
  }
  // glob_python_files returns early on a zero limit in the same way, before it reads the pattern.
  auto paths = engine_->glob_python_files("[", 0);
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(paths->empty());
}

// The WalkError carries the project root as its path, since the glob fails before any file is
// reached; position 4 in "src/[ab" is the unclosed "[" (s=0, r=1, c=2, /=3).
TEST_F(VuravFilesTest, InvalidGlobIsAWalkErrorLoggedInTheScope) {
  LogLines log;
  auto hits = engine_->grep_spans("get_user", 10, std::string("src/[ab"));
  ASSERT_FALSE(hits.has_value());
  const auto* walk = hits.error().get<WalkError>();
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(walk->path, tree_.root());
  EXPECT_EQ(walk->message, "Invalid glob pattern 'src/[ab': Pattern syntax error near position 4: invalid range pattern");
  // The scope prints the optional glob as Some("…") ahead of query and limit, and exactly one
  // ERROR line is expected for the failed call.
  EXPECT_EQ(log.matching({"ERROR", "grep_spans{path_glob=Some(\"src/[ab\") query=\"get_user\" limit=10}:",
                          "error=Failed to walk directory"})
                .size(),
            1u);

  auto paths = engine_->glob_python_files("[", 10);
  ASSERT_FALSE(paths.has_value());
  ASSERT_NE(paths.error().get<WalkError>(), nullptr);
  EXPECT_EQ(paths.error().get<WalkError>()->message,
            "Invalid glob pattern '[': Pattern syntax error near position 0: invalid range pattern");
  EXPECT_EQ(log.matching({"ERROR", "glob_python_files{pattern=\"[\" limit=10}:", "Invalid glob pattern"}).size(), 1u);
}

TEST_F(VuravFilesTest, GrepSearchesUndecodableLinesAndSkipsUnopenableFilesWithAWarning) {
  tree_.write("app/latin1.py", "# caf\xE9 get_user\nget_user\n# \xFF\n");  // not UTF-8 in lines 1 and 3
  // A dangling symlink: the walk lists gone.py, opening it fails with ENOENT, and the search
  // carries on without it.
  std::filesystem::create_symlink(tree_.root() / "missing_target.py", tree_.root() / "app" / "gone.py");
  LogLines log;
  auto hits = engine_->grep_spans("get_user", 100, std::string("app/*"));
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  EXPECT_EQ(lines_of(*hits), (std::vector<Line>{{"app/api/routes.py", 1},
                                                {"app/api/routes.py", 5},
                                                {"app/latin1.py", 1},
                                                {"app/latin1.py", 2},
                                                {"app/users.py", 1}}));
  const auto undecodable = log.matching({"WARN", "Searching lines that are not UTF-8 with U+FFFD", "latin1.py"});
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_NE(undecodable[0].find("line=1"), std::string::npos);
  const auto gone = log.matching({"WARN", "Skipping file that cannot be searched", "gone.py"});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_NE(gone[0].find("error=I/O error: No such file or directory (os error 2)"), std::string::npos);
  EXPECT_EQ(log.matching({"WARN"}).size(), 2u);
}

// glob_python_files lists only allowed Python files; each result is sorted before comparison
// because it comes back in walk order.
TEST_F(VuravFilesTest, GlobListsAllowedPythonFilesUpToTheLimit) {
  struct Case {
    const char* pattern;
    uint64_t limit;
    std::vector<std::string> expected;
  };
  // "*.py" reaches files in subdirectories too, while "" and "*.md" both give nothing, the latter
  // because README.md is not Python.
  const Case cases[] = {
      {"app/**", 100, {"app/api/routes.py", "app/users.py"}},
      {"*.py", 100, {"app/api/routes.py", "app/users.py", "pkg/test_b.py", "test_root.py"}},
      {"**/test_*.py", 100, {"pkg/test_b.py", "test_root.py"}},
      {"", 100, {}},
      {"*.md", 100, {}},
  };
  for (const Case& c : cases) {
    auto paths = engine_->glob_python_files(c.pattern, c.limit);
    ASSERT_TRUE(paths.has_value()) << c.pattern;
    std::vector<std::string> sorted = *paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.expected) << c.pattern;
  }
  // With a limit of 2 only the count is checked, since which two files come first depends on the
  // walk order.
  auto two = engine_->glob_python_files("*.py", 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
}

TEST_F(VuravFilesTest, ReadSpanReadsAnyAllowedFile) {
  // The span 2-9 runs past the end of the two-line file, and the read returns the one line that
  // exists.
  auto md = engine_->read_span("README.md", 2, 9, 8192);
  ASSERT_TRUE(md.has_value()) << md.error().to_string();
  EXPECT_EQ(*md, "get_user docs\n");

  // An absolute path inside the project root is accepted as well as a relative one.
  auto absolute = engine_->read_span((tree_.root() / "app/users.py").string(), 1, 2, 8192);
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(*absolute, "def get_user(uid):\n    return fetch_user(uid)  # fetch_user\n");

  // The walker's size limit does not apply to span reads.
  TempTree tree;
  // With max_file_size at 10, the 101-byte big.py (100 'x' plus a newline) is left out of the glob
  // listing, but read_span still returns all 101 bytes.
  tree.write(".tovik/config.toml", "[atlas]\nmax_file_size = 10\n");
  tree.write("big.py", std::string(100, 'x') + "\n");
  auto engine = Vurav::open(tree.root());
  ASSERT_TRUE(engine.has_value());
  ASSERT_TRUE(engine->glob_python_files("*", 10)->empty());
  auto big = engine->read_span("big.py", 1, 1, 8192);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 101u);
}

// The cases show the order of the checks: .env with the range 0-3 fails on the range and not on
// access; a denied path fails even when it does not exist; an allowed but absent file fails only
// when it is opened.
TEST_F(VuravFilesTest, ReadSpanChecksTheRangeThenTheAccessRules) {
  LogLines log;
  struct Case {
    const char* file;
    uint64_t start;
    uint64_t end;
    std::string message;
  };
  const std::string root = tree_.root().string();
  const Case cases[] = {
      {".env", 0, 3, "Failed to parse Python file '" + root + "/.env': Invalid span range: 0-3"},
      {"app/users.py", 5, 4, "Failed to parse Python file '" + root + "/app/users.py': Invalid span range: 5-4"},
      {".env", 1, 1,
       "Vurav unavailable: Access to '" + root +
           "/.env' is denied by security configuration. The index cannot be guaranteed valid."},
      {"secrets/missing.py", 1, 1,
       "Vurav unavailable: Access to '" + root +
           "/secrets/missing.py' is denied by security configuration. The index cannot be guaranteed valid."},
      {"app/users.py", 9, 12,
       "Failed to parse Python file '" + root +
           "/app/users.py': Requested span 9-12 produced no content (file may be shorter)"},
      {"nowhere.py", 1, 1, "I/O error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto text = engine_->read_span(c.file, c.start, c.end, 8192);
    ASSERT_FALSE(text.has_value()) << c.file;
    EXPECT_EQ(text.error().to_string(), c.message);
    // A denial is reported as not recoverable.
    if (const auto* denied = text.error().get<AtlasUnavailable>()) {
      EXPECT_FALSE(denied->recoverable);
    }
  }
  // A NUL byte would make the system open a shorter name than the one that was checked.
  for (std::string_view sneaky : {std::string_view(".env\0x.py", 9), std::string_view("app/users.py\0", 13)}) {
    auto text = engine_->read_span(sneaky, 1, 1, 8192);
    ASSERT_FALSE(text.has_value());
  }
  // Only the reversed range 5-4 is checked in the log, with the scope fields in the order
  // line_start, line_end, file_path.
  EXPECT_EQ(log.matching({"ERROR", "read_span{line_start=5 line_end=4 file_path=\"app/users.py\"}:",
                          "error=Failed to parse Python file"})
                .size(),
            1u);
}

}  // namespace
}  // namespace tovik::atlas
