// Whole-file reads: the content comes back whole whatever its size, and each kind of name that must
// not be read (a NUL in it, a folder, a pipe, a device) fails with the text the callers show.
#include "core/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "support/temp_tree.h"

namespace tovik::core {
namespace {

constexpr ReadFileOptions kAsGiven{};
constexpr ReadFileOptions kRegularOnly{.no_wait = true, .regular_only = true};

TEST(ReadWholeFile, ReturnsTheWholeContentAndReplacesWhatTheBufferHeld) {
  test_support::TempTree tree;
  // Larger than one growth step, with bytes that text handling might stop at.
  std::string big(200 * 1024 + 7, 'x');
  big[10] = '\0';
  big[big.size() - 1] = '\xff';
  const auto path = tree.write("big.bin", big);
  for (const ReadFileOptions& options : {kAsGiven, kRegularOnly}) {
    std::string buffer = "left over from an earlier, longer read";
    ASSERT_TRUE(read_whole_file(path, buffer, options).has_value());
    EXPECT_EQ(buffer, big);
    ASSERT_TRUE(read_whole_file(tree.write("empty", ""), buffer, options).has_value());
    EXPECT_EQ(buffer, "");
  }
}

TEST(ReadWholeFile, RefusesWhatMustNotBeReadWithTheTextCallersShow) {
  test_support::TempTree tree;
  tree.write("real.txt", "content");
  tree.mkdir("folder");
  ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0600), 0);
  tree.symlink("/dev/zero", "endless");
  struct Case {
    const char* name;
    std::filesystem::path path;
    ReadFileOptions options;
    std::string error;
  };
  const Case cases[] = {
      {"missing file", tree.path("nope"), kAsGiven, "No such file or directory (os error 2)"},
      // Without the NUL check the system would open real.txt.
      {"NUL in the name", tree.path(std::string("real.txt\0.bak", 13)), kAsGiven, std::string(kNulInFileName)},
      {"NUL in the name, regular only", tree.path(std::string("real.txt\0.bak", 13)), kRegularOnly,
       std::string(kNulInFileName)},
      {"folder read as given", tree.path("folder"), kAsGiven, "Is a directory (os error 21)"},
      {"folder, regular only", tree.path("folder"), kRegularOnly, "Is a directory (os error 21)"},
      {"pipe without a writer", tree.path("pipe"), kRegularOnly, "not a regular file"},
      {"link to an endless device", tree.path("endless"), kRegularOnly, "not a regular file"},
  };
  for (const Case& c : cases) {
    const auto read = read_whole_file(c.path, c.options);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().to_string(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tovik::core
