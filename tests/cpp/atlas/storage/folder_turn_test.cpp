// An open keeps the index folder's turn only while it opens and reads: a wait for another
// connection's lock goes on with the turn let go, so that a process giving the name its own file
// meanwhile is not held up by it; past the busy timeout the open fails as a busy read does.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "atlas/storage/folder_turn.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/storage_fixture.h"
#include "core/file_read.h"
#include "core/wait_interruption.h"

namespace tovik::atlas::storage {
namespace {

using testing::exec_sql;
using testing::TempDir;

// How often an open has asked whether a signal ends its wait: from the first ask on, it is pausing
// between tries.
std::atomic<int> asked{0};

bool count_asks() {
  asked.fetch_add(1);
  return false;
}

struct AskCounter {
  AskCounter() {
    asked = 0;
    core::set_interruption_check(count_asks);
  }
  ~AskCounter() { core::set_interruption_check(nullptr); }
};

TEST(FolderTurnTest, AnOpenWaitingForAWriterLetsTheFolderTurnGo) {
  TempDir dir;
  const auto db = dir.path("atlas.sqlite");
  ASSERT_TRUE(Repository::open(db).has_value());
  auto writer = testing::raw_connection(db);
  exec_sql(writer, "BEGIN EXCLUSIVE");
  AskCounter counter;
  auto opening = std::async(std::launch::async, [&] { return Repository::open(db); });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (asked.load() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_GT(asked.load(), 0) << "the open never waited";
  // Another open of the folder stands for another process: its exclusive turn is had while the
  // open still waits for the writer.
  const core::UniqueFd folder(::open(dir.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  {
    const core::UniqueFd turns = FolderTurn::open_for_turns(folder.get());
    PolledWait wait(std::chrono::milliseconds(kBusyTimeoutMs / 2));
    bool had = FolderTurn::try_take(turns.get()).has_value();
    while (!had && wait.pause()) had = FolderTurn::try_take(turns.get()).has_value();
    EXPECT_TRUE(had);
  }
  exec_sql(writer, "ROLLBACK");
  auto opened = opening.get();
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
}

TEST(FolderTurnTest, AnOpenThatNeverHasTheLockFailsAsABusyReadDoes) {
  TempDir dir;
  const auto db = dir.path("atlas.sqlite");
  ASSERT_TRUE(Repository::open(db).has_value());
  auto writer = testing::raw_connection(db);
  exec_sql(writer, "BEGIN EXCLUSIVE");
  AskCounter counter;
  auto opened = Repository::open(db);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().to_string(), "Database error in schema: database is locked");
  EXPECT_GT(asked.load(), 0);
}

}  // namespace
}  // namespace tovik::atlas::storage
