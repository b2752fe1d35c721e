// The file system's time read back from a file made in a folder: it lies between the clock
// readings around it on a local file system, and the folder is left as it was.
#include "atlas/engine/file_system_clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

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

TEST(FileSystemTime, MovedOnIsLaterThanAFileWrittenJustBefore) {
  // Written in the same tick of the file system's clock as the call, most of the time: without
  // waiting for the time to move on, the two would often be dated alike.
  test_support::TempTree tree;
  const int folder = ::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int round = 0; round < 20; ++round) {
    tree.write("edited.py", "x = 1\n");
    struct stat st{};
    ASSERT_EQ(::stat(tree.path("edited.py").c_str(), &st), 0);
    const std::optional<FileTime> written = file_time(st.st_mtim);
    const std::optional<FileTime> moved_on = file_system_time(folder, kMoveOnWithin);
    ASSERT_TRUE(written && moved_on);
    if (written->nanoseconds == 0) continue;  // a file system dating in whole seconds: nothing to wait for
    EXPECT_LT(*written, *moved_on) << round;
  }
  ::close(folder);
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

TEST(RemoveStampsOfEndedProcesses, RemovesOnlyNamedStampsOfProcessesThatAreGone) {
  // A process that has ended and been reaped: its id names no process (until reused, which the
  // few steps of this test leave no time for).
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  test_support::TempTree tree;
  const std::string prefix(kStampNamePrefix);
  const std::string gone = prefix + std::to_string(ended) + "-1a2b-0";
  const std::vector<std::string> kept = {
      prefix + std::to_string(::getpid()) + "-1a2b-0",  // a live process's
      prefix + "0-1a2b-0", prefix + "-1-1a2b-0", prefix + std::to_string(ended), prefix + "x-1a2b-0",
      "scan-stamp-" + std::to_string(ended) + "-1a2b-0", "atlas.sqlite"};
  for (const std::string& name : kept) tree.write(name, "");
  tree.write(gone, "");
  const int folder = ::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  remove_stamps_of_ended_processes(folder);
  ::close(folder);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tree.root())) left.push_back(entry.path().filename());
  std::vector<std::string> expected = kept;
  std::ranges::sort(left);
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace tovik::atlas
