// Reading a project's own file that may not lead out of the project: links that stay inside are
// followed, anything that leaves the folder is refused, and only regular files are read.
#include "core/contained_read.h"

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_tree.h"

namespace tovik::core {
namespace {

TEST(ReadUtf8Below, StaysInsideTheFolder) {
  test_support::TempTree tree("proj");
  const auto outside = tree.root().parent_path() / "outside.toml";
  std::ofstream(outside) << "outside\n";
  tree.write(".tovik/config.toml", "plain\n");
  tree.write("settings/real.toml", "real\n");
  tree.write("bad.toml", "\xff\n");
  tree.symlink("../settings/real.toml", ".tovik/relative.toml");
  tree.symlink(tree.path("settings/real.toml").string(), ".tovik/absolute.toml");
  tree.symlink(outside.string(), ".tovik/outside.toml");
  tree.symlink("../../outside.toml", ".tovik/climbing.toml");
  tree.mkdir(".tovik/folder.toml");
  ASSERT_EQ(::mkfifo(tree.path(".tovik/pipe.toml").c_str(), 0600), 0);
  const struct {
    const char* relative;
    std::string expected;  // the text, or "!" and the error
  } cases[] = {
      {".tovik/config.toml", "plain\n"},
      {".tovik/relative.toml", "real\n"},
      {".tovik/absolute.toml", "real\n"},
      {".tovik/outside.toml", "!the file lies outside the project folder"},
      {".tovik/climbing.toml", "!the file lies outside the project folder"},
      {"../outside.toml", "!the file lies outside the project folder"},
      {".tovik/missing.toml", "!No such file or directory (os error 2)"},
      {".tovik/folder.toml", "!Is a directory (os error 21)"},
      {".tovik/pipe.toml", "!not a regular file"},
      {"bad.toml", "!stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto text = read_utf8_below(tree.root(), c.relative);
    EXPECT_EQ(text ? *text : "!" + text.error(), c.expected) << c.relative;
  }
}

// A lookup below the folder through ".." fails with EAGAIN whenever a rename anywhere on the
// machine races it; the kernel means it to be tried again. Another thread renames a file of an
// unrelated folder without pause while links through ".." are read.
TEST(ReadUtf8Below, LinksThroughAParentAreJudgedWhileFilesAreRenamedElsewhere) {
  test_support::TempTree tree("proj");
  test_support::TempTree elsewhere;
  tree.write("settings/real.toml", "real\n");
  tree.symlink("../settings/real.toml", ".tovik/relative.toml");
  tree.symlink("../../outside.toml", ".tovik/climbing.toml");
  std::ofstream(tree.root().parent_path() / "outside.toml") << "outside\n";
  const std::string first = elsewhere.write("a").string(), second = elsewhere.path("b").string();
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      ::rename(first.c_str(), second.c_str());
      ::rename(second.c_str(), first.c_str());
    }
  });
  int wrong = 0;
  std::string last_wrong;
  for (int i = 0; i < 2000; ++i) {
    const auto inside = read_utf8_below(tree.root(), ".tovik/relative.toml");
    const auto climbing = read_utf8_below(tree.root(), ".tovik/climbing.toml");
    if (!inside || *inside != "real\n") {
      ++wrong;
      last_wrong = inside ? *inside : inside.error();
    }
    if (climbing || climbing.error() != kLeavesFolder) {
      ++wrong;
      last_wrong = climbing ? *climbing : climbing.error();
    }
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(wrong, 0) << last_wrong;
}

}  // namespace
}  // namespace tovik::core
