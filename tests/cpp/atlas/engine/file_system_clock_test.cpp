// The file system's time read back from a file made in a folder: it lies between the clock
// readings around it on a local file system, and the folder is left as it was.
#include "atlas/engine/file_system_clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "support/temp_tree.h"

namespace tovik::atlas {
namespace {

TEST(FileSystemTime, IsTheTimeOfAFileMadeNowAndLeavesNothingBehind) {
  test_support::TempTree tree;
  const int folder = ::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const FileTime before = clock_time(CLOCK_REALTIME_COARSE);
  const std::optional<FileTime> first = file_system_time(folder);
  const std::optional<FileTime> second = file_system_time(folder);
  const FileTime after = clock_time(CLOCK_REALTIME);
  ::close(folder);
  ASSERT_TRUE(first && second);
  EXPECT_LE(before, *first);
  EXPECT_LE(*first, *second);
  EXPECT_LE(*second, after);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.root()), std::filesystem::directory_iterator()), 0);
}

TEST(FileSystemTime, NoneWhereNoFileCanBeMade) {
  // A folder removed while held open takes no new entries, whoever asks.
  test_support::TempTree tree;
  const std::filesystem::path gone = tree.root() / "gone";
  std::filesystem::create_directory(gone);
  const int folder = ::open(gone.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::filesystem::remove(gone);
  EXPECT_EQ(file_system_time(folder), std::nullopt);
  ::close(folder);
}

}  // namespace
}  // namespace tovik::atlas
