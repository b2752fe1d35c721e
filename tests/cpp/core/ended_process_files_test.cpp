// Names that tell which process made a file, and the removal of those whose process has ended.
#include "core/ended_process_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_tree.h"

namespace tovik::core {
namespace {

// Each case expects an id only when the name starts with the given prefix, digits follow, and a
// dash ends them. Zero, a leading minus, letters and a value too wide for pid_t all give nullopt,
// and so does a name that merely resembles the prefix.
TEST(NameMaker, ReadsTheIdBetweenThePrefixAndADash) {
  struct Case {
    const char* name;
    std::optional<pid_t> expected;
  };
  const Case cases[] = {
      {"x.new-index-4242-0", 4242},
      {"x.new-index-4242-", 4242},
      {"x.new-index-4242", std::nullopt},    // no dash after the id
      {"x.new-index--1-0", std::nullopt},    // a group, not a process
      {"x.new-index-0-0", std::nullopt},
      {"x.new-index-abc-0", std::nullopt},
      {"y.new-index-4242-0", std::nullopt},  // another prefix
      {"x.new-index-99999999999999999999-0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_maker(c.name, "x.new-index-"), c.expected);
  }
}

// The child exits at once and is reaped by waitpid, so its pid names a process known to have
// ended, while getpid names a live one. The "q-" file carries the ended pid under another prefix,
// so only the first of the three files may go.
TEST(RemoveFilesOfEndedProcesses, RemovesOnlyEndedMakersNamesUnderThePrefix) {
  test_support::TempTree tree;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string ended = "p-" + std::to_string(child) + "-0";
  const std::string live = "p-" + std::to_string(::getpid()) + "-0";
  const std::string other = "q-" + std::to_string(child) + "-0";
  for (const std::string& name : {ended, live, other}) std::ofstream(tree.path(name)) << "x";
  // The folder is handed over as an open descriptor rather than a path, and it is closed right
  // after the call. Any removal must therefore be finished by the time the function returns.
  const int folder = ::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  remove_files_of_ended_processes(folder, "p-");
  ::close(folder);
  EXPECT_FALSE(std::filesystem::exists(tree.path(ended)));
  EXPECT_TRUE(std::filesystem::exists(tree.path(live)));
  EXPECT_TRUE(std::filesystem::exists(tree.path(other)));
}

}  // namespace
}  // namespace tovik::core
