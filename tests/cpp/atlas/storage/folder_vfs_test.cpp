// The folder's file system opens the database, its journal and its log only as regular files with
// one link: a device, a FIFO, a folder, a link or a hard link to another file under one of those
// names is never opened, written or removed, and SQLite's write fails naming the entry instead. A
// journal is used only by the file it belongs to, and deleted only by the connection that wrote it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "atlas/storage/folder_vfs.h"
#include "atlas/storage/repository.h"
#include "atlas/storage/storage_fixture.h"

namespace tovik::atlas::storage {
namespace {

using testing::exec_sql;
using testing::raw_connection;
using testing::query_value;
using testing::TempDir;

constexpr const char* kInsert =
    "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end) "
    "VALUES ('f', 'm.f', 'function', 'm.py', 'm', 1, 2)";

// What lies under a name, as far as a test can tell it apart: kind, inode, device numbers, mode,
// owner, size and the time its bytes last changed.
struct Entry {
  mode_t mode = 0;
  ino_t inode = 0;
  dev_t device = 0;
  uid_t owner = 0;
  off_t size = 0;
  struct timespec modified {};
  bool operator==(const Entry& other) const {
    return mode == other.mode && inode == other.inode && device == other.device && owner == other.owner &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

Entry entry(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode, st.st_ino, st.st_rdev, st.st_uid, st.st_size, st.st_mtim};
}

// Every open, read, write or change of mode of the entry itself (a link, not what it names) from
// the moment it is made until `events` is asked.
class Watch {
 public:
  explicit Watch(const std::filesystem::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB |
                                                                  IN_DONT_FOLLOW) >= 0;
  }
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool ok() const { return ok_; }
  /// The events seen, OR-ed together.
  uint32_t events() const {
    uint32_t seen = 0;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t length = 0;
    while ((length = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        seen |= event->mask;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return seen & (IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB);
  }

 private:
  int fd_;
  bool ok_ = false;
};

struct Special {
  const char* name;
  // Makes the entry at `path`, which names a file in `dir`; false where this process may not.
  bool (*make)(const TempDir& dir, const std::filesystem::path& path);
  // What the refusal says of the entry after its path.
  std::string_view reason = "is not a regular file";
};

// A project file that is also the entry: a second name of a file elsewhere in the folder.
bool hard_link_to(const TempDir& dir, const std::filesystem::path& path, std::string_view bytes) {
  return ::link(dir.write("pkg/__init__.py", bytes).c_str(), path.c_str()) == 0 &&
         ::chmod(path.c_str(), 0644) == 0;
}

const Special kSpecials[] = {
    {"FIFO", [](const TempDir&, const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    // The numbers of /dev/null: harmless, and the watch tells whether it was opened at all.
    {"character device",
     [](const TempDir&, const std::filesystem::path& p) {
       return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
     }},
    {"folder", [](const TempDir&, const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
    {"link to a regular file",
     [](const TempDir& dir, const std::filesystem::path& p) {
       dir.write("elsewhere", "bytes");
       return ::symlink("elsewhere", p.c_str()) == 0;
     }},
    {"link to a FIFO",
     [](const TempDir& dir, const std::filesystem::path& p) {
       return ::mkfifo(dir.path("pipe").c_str(), 0600) == 0 && ::symlink("pipe", p.c_str()) == 0;
     }},
    // An empty one is what SQLite would take for a new file; one with bytes, for a journal to play.
    {"hard link to an empty file",
     [](const TempDir& dir, const std::filesystem::path& p) { return hard_link_to(dir, p, ""); },
     "has more than one link"},
    {"hard link to a file with bytes",
     [](const TempDir& dir, const std::filesystem::path& p) { return hard_link_to(dir, p, std::string(4096, '#')); },
     "has more than one link"},
};

core::UniqueFd open_folder(const std::filesystem::path& path) {
  return core::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::expected<Connection, SqliteError> folder_connection(const core::UniqueFd& folder) {
  return Connection::open(path_in_folder(folder.get(), "atlas.sqlite"), 200, folder_vfs_name());
}

TEST(FolderVfsTest, ADatabaseFileThatIsNoRegularFileIsNeverOpened) {
  for (const Special& special : kSpecials) {
    SCOPED_TRACE(special.name);
    TempDir dir;
    const auto db = dir.path("atlas.sqlite");
    if (!special.make(dir, db)) {
      std::cout << "skipped, cannot be made here: " << special.name << '\n';
      continue;
    }
    const Entry before = entry(db);
    const Watch watch(db);
    ASSERT_TRUE(watch.ok());
    const core::UniqueFd folder = open_folder(dir.root());

    auto connection = folder_connection(folder);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().code & 0xff, SQLITE_CANTOPEN) << connection.error().message;
    // The file names itself to the caller, which adds the path it knows the database by, and what
    // is wrong with a regular file.
    EXPECT_EQ(connection.error().message, "unable to open database file");
    EXPECT_EQ(connection.error().refused_database,
              special.reason == "is not a regular file" ? std::string_view() : special.reason);
    EXPECT_EQ(entry(db), before);
    EXPECT_EQ(watch.events(), 0u);
  }
}

TEST(FolderVfsTest, AJournalThatIsNoRegularFileLetsReadsAnswerAndFailsWritesNamingIt) {
  for (const Special& special : kSpecials) {
    SCOPED_TRACE(special.name);
    TempDir dir;
    {
      auto made = Repository::open(dir.path("atlas.sqlite"));
      ASSERT_TRUE(made.has_value()) << made.error().to_string();
      exec_sql(testing::connection(*made), kInsert);
    }
    const auto journal = dir.path("atlas.sqlite-journal");
    if (!special.make(dir, journal)) {
      std::cout << "skipped, cannot be made here: " << special.name << '\n';
      continue;
    }
    const Entry before = entry(journal);
    const Watch watch(journal);
    ASSERT_TRUE(watch.ok());
    const core::UniqueFd folder = open_folder(dir.root());
    auto connection = folder_connection(folder);
    ASSERT_TRUE(connection.has_value()) << connection.error().message;

    EXPECT_EQ(query_value(*connection, "SELECT count(*) FROM artifacts"), "1");
    auto write = connection->exec("DELETE FROM artifacts");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().code & 0xff, SQLITE_CANTOPEN);
    EXPECT_EQ(write.error().message,
              "unable to open database file: " + journal.string() + " " + std::string(special.reason));
    EXPECT_EQ(query_value(*connection, "SELECT count(*) FROM artifacts"), "1");
    EXPECT_EQ(entry(journal), before);
    EXPECT_EQ(watch.events(), 0u);
  }
}

TEST(FolderVfsTest, ADatabaseWithMoreThanOneLinkIsOpenedNeitherToReadNorToWrite) {
  TempDir dir;
  {
    auto made = Repository::open(dir.path("atlas.sqlite"));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    exec_sql(testing::connection(*made), kInsert);
  }
  // Another name of the index, as a copy made with hard links has.
  std::filesystem::create_directories(dir.path("pkg"));
  ASSERT_EQ(::link(dir.path("atlas.sqlite").c_str(), dir.path("pkg/__init__.py").c_str()), 0);
  const core::UniqueFd folder = open_folder(dir.root());
  const std::string path = path_in_folder(folder.get(), "atlas.sqlite");
  const Entry before = entry(dir.path("atlas.sqlite"));

  // The read-only open SQLite tries after the refused read-write one is refused too.
  auto opened = Connection::open(path, 200, folder_vfs_name());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().refused_database, "has more than one link");
  EXPECT_EQ(entry(dir.path("atlas.sqlite")), before);
}

// A new index in `dir` and a connection through `folder` with an insert under way, its journal
// beside the database; none where the index cannot be made or opened (the failure is reported).
std::optional<Connection> insert_under_way(const TempDir& dir, const core::UniqueFd& folder) {
  EXPECT_TRUE(Repository::open(dir.path("atlas.sqlite")).has_value());
  auto connection = folder_connection(folder);
  EXPECT_TRUE(connection.has_value()) << connection.error().message;
  if (!connection) return std::nullopt;
  exec_sql(*connection, "BEGIN IMMEDIATE");
  exec_sql(*connection, kInsert);
  return std::move(*connection);
}

TEST(FolderVfsTest, AJournalReplacedWhileItsTransactionRunsIsLeftWhereTheJournalWouldBeDeleted) {
  TempDir dir;
  const core::UniqueFd folder = open_folder(dir.root());
  auto connection = insert_under_way(dir, folder);
  ASSERT_TRUE(connection.has_value());
  const auto journal = dir.path("atlas.sqlite-journal");
  ASSERT_TRUE(std::filesystem::is_regular_file(journal));
  // Another process puts a FIFO where the journal is; the journal itself is gone with its name.
  ASSERT_EQ(::mkfifo(dir.path("pipe").c_str(), 0600), 0);
  std::filesystem::rename(dir.path("pipe"), journal);
  const Entry before = entry(journal);

  exec_sql(*connection, "COMMIT");
  EXPECT_EQ(entry(journal), before);
  // Through the folder's file system: the ordinary one would take the FIFO for a journal to play
  // back, and wait for ever to open it.
  auto check = folder_connection(folder);
  ASSERT_TRUE(check.has_value()) << check.error().message;
  EXPECT_EQ(query_value(*check, "SELECT count(*) FROM artifacts"), "1");
}

TEST(FolderVfsTest, ACommitWhoseJournalWasRemovedMeanwhileSucceedsAndLeavesWhatStandsThereNow) {
  // A process giving the name a new index removes the journal of the file it replaces; a connection
  // of the new file may make its own journal under the name while this one still writes.
  struct Case {
    const char* name;
    bool another_journal;
  };
  for (const Case& c : {Case{"nothing there", false}, Case{"another connection's journal", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const core::UniqueFd folder = open_folder(dir.root());
    auto connection = insert_under_way(dir, folder);
    ASSERT_TRUE(connection.has_value());
    const auto journal = dir.path("atlas.sqlite-journal");
    ASSERT_EQ(::unlink(journal.c_str()), 0);
    if (c.another_journal) std::ofstream(journal, std::ios::binary) << std::string(512, 'j');
    const std::optional<Entry> before =
        c.another_journal ? std::optional<Entry>(entry(journal)) : std::optional<Entry>();

    exec_sql(*connection, "COMMIT");
    if (before) {
      EXPECT_EQ(entry(journal), *before);
      // Its connection's own business from here on.
      ASSERT_EQ(::unlink(journal.c_str()), 0);
    } else {
      EXPECT_FALSE(std::filesystem::exists(journal));
    }
    EXPECT_EQ(query_value(*connection, "SELECT count(*) FROM artifacts"), "1");
  }
}

// The first bytes of a journal that SQLite has synced: from then on it is hot to any connection
// without a lock on its database.
constexpr std::string_view kJournalMagic = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";

std::string first_bytes(const std::filesystem::path& path, size_t count) {
  std::string bytes(count, '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(count));
  return bytes;
}

// A new index at `path` with 200 rows of its own in `metadata`, and no journal.
void made_elsewhere(const std::filesystem::path& path) {
  ASSERT_TRUE(Repository::open(path).has_value());
  Connection fill = raw_connection(path);
  for (int i = 0; i < 200; ++i) {
    exec_sql(fill, "INSERT INTO metadata (key, value) VALUES ('k" + std::to_string(i) + "', '" +
                       std::string(500, 'v') + "')");
  }
}

// The connection holds the EXCLUSIVE lock, its journal hot, when another process renames a file of
// its own over the database's name: the commit goes on in the connection's file and deletes the
// journal it wrote, which the new file's first open would otherwise play into the new file. A journal
// under that name that is not the one it wrote (its own was removed first, and a connection of the
// new file began a write there) is left to that connection.
TEST(FolderVfsTest, ACommitUnderWayDeletesItsOwnJournalBesideAFileRenamedOverItsNameAndNoOther) {
  for (const bool another_journal : {false, true}) {
    SCOPED_TRACE(another_journal ? "another connection's journal" : "its own journal");
    TempDir dir;
    const auto db = dir.path("atlas.sqlite");
    const auto journal = dir.path("atlas.sqlite-journal");
    ASSERT_TRUE(Repository::open(db).has_value());
    const core::UniqueFd folder = open_folder(dir.root());
    auto old = folder_connection(folder);
    ASSERT_TRUE(old.has_value()) << old.error().message;
    // A cache so small that the write spills into the file, which takes the EXCLUSIVE lock.
    exec_sql(*old, "PRAGMA cache_size = 5");
    exec_sql(*old, "BEGIN IMMEDIATE");
    for (int i = 0; i < 200; ++i) {
      exec_sql(*old, "INSERT INTO metadata (key, value) VALUES ('o" + std::to_string(i) + "', '" +
                         std::string(500, 'o') + "')");
    }
    ASSERT_EQ(first_bytes(journal, kJournalMagic.size()), kJournalMagic);

    const auto made = dir.path("made.sqlite");
    made_elsewhere(made);
    if (another_journal) {
      ASSERT_EQ(::unlink(journal.c_str()), 0);
    }
    ASSERT_EQ(::rename(made.c_str(), db.c_str()), 0);
    std::optional<Connection> writer;
    std::optional<Entry> before;
    if (another_journal) {
      writer.emplace(raw_connection(db));
      exec_sql(*writer, "PRAGMA cache_size = 5");
      exec_sql(*writer, "BEGIN IMMEDIATE");
      exec_sql(*writer, "UPDATE metadata SET value = 'changed' WHERE key LIKE 'k%'");
      ASSERT_EQ(first_bytes(journal, kJournalMagic.size()), kJournalMagic);
      before = entry(journal);
    }

    exec_sql(*old, "COMMIT");
    EXPECT_EQ(query_value(*old, "SELECT count(*) FROM metadata WHERE key LIKE 'o%'"), "200");
    if (writer) {
      EXPECT_EQ(entry(journal), *before);
      exec_sql(*writer, "COMMIT");
    }
    EXPECT_FALSE(std::filesystem::exists(journal));
    // A connection of the ordinary file system plays back any hot journal it finds.
    Connection fresh = raw_connection(db);
    EXPECT_EQ(query_value(fresh, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_value(fresh, "SELECT count(*) FROM metadata WHERE key LIKE 'k%'"), "200");
    EXPECT_EQ(query_value(fresh, "SELECT count(*) FROM metadata WHERE value = 'changed'"), writer ? "200" : "0");
    EXPECT_EQ(query_value(fresh, "SELECT count(*) FROM metadata WHERE key LIKE 'o%'"), "0");
  }
}

// `cp -al` of the project links the database and the journal of a write under way under other names:
// the commit still deletes the journal under its own name (that delete is the commit), and empties
// it, so that the copy's name, once the last of the database, finds no hot journal to undo the
// committed write with. Nor is one left under the connection's own name once the copy goes.
TEST(FolderVfsTest, ACommitLeavesNoJournalToUndoItUnderANameLinkedToItMeanwhile) {
  for (const bool original_goes : {true, false}) {
    SCOPED_TRACE(original_goes ? "the copy's name is left" : "the copy goes");
    TempDir dir;
    const auto db = dir.path("atlas.sqlite");
    const auto journal = dir.path("atlas.sqlite-journal");
    const auto copy = dir.path("copy.sqlite");
    made_elsewhere(db);
    const core::UniqueFd folder = open_folder(dir.root());
    {
      auto writer = folder_connection(folder);
      ASSERT_TRUE(writer.has_value()) << writer.error().message;
      exec_sql(*writer, "PRAGMA cache_size = 5");
      exec_sql(*writer, "BEGIN IMMEDIATE");
      exec_sql(*writer, "UPDATE metadata SET value = 'committed'");
      ASSERT_EQ(first_bytes(journal, kJournalMagic.size()), kJournalMagic);
      ASSERT_EQ(::link(db.c_str(), copy.c_str()), 0);
      ASSERT_EQ(::link(journal.c_str(), (copy.string() + "-journal").c_str()), 0);
      exec_sql(*writer, "COMMIT");
      EXPECT_FALSE(std::filesystem::exists(journal));
      EXPECT_EQ(std::filesystem::file_size(copy.string() + "-journal"), 0u);
    }
    const auto kept = original_goes ? copy : db;
    ASSERT_EQ(::unlink((original_goes ? db : copy).c_str()), 0);
    if (!original_goes) {
      ASSERT_EQ(::unlink((copy.string() + "-journal").c_str()), 0);
    }
    // A connection of the ordinary file system plays back any hot journal it finds.
    Connection fresh = raw_connection(kept);
    EXPECT_EQ(query_value(fresh, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_value(fresh, "SELECT count(*) FROM metadata WHERE value = 'committed'"),
              query_value(fresh, "SELECT count(*) FROM metadata"));
    EXPECT_NE(query_value(fresh, "SELECT count(*) FROM metadata"), "0");
  }
}

// Another process gives the name a new file (as a linked index gets its own, or one rebuilt is
// renamed over it) and begins a write there that spills into the file: its journal is hot to anyone
// without a lock on that new file. A connection still on the old file never plays it back, never
// deletes it, and never starts a write; its reads answer from its own file.
TEST(FolderVfsTest, AConnectionTouchesNoJournalBesideANameThatNoLongerHoldsItsFile) {
  enum class Step { Read, Write, CommitBegunBefore };
  for (const Step step : {Step::Read, Step::Write, Step::CommitBegunBefore}) {
    // Reused: the connection is opened after another of this process closed while a third kept a
    // lock on the file, so that the unix file system has that closed one's descriptor to hand out.
    for (const bool reused : {false, true}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(step) << (reused ? " reused" : ""));
      TempDir dir;
      const auto db = dir.path("atlas.sqlite");
      ASSERT_TRUE(Repository::open(db).has_value());
      const core::UniqueFd folder = open_folder(dir.root());
      std::optional<Connection> keeper;
      if (reused) {
        keeper.emplace(raw_connection(db));
        exec_sql(*keeper, "BEGIN");
        EXPECT_EQ(query_value(*keeper, "SELECT count(*) FROM artifacts"), "0");
        auto closed = folder_connection(folder);
        ASSERT_TRUE(closed.has_value()) << closed.error().message;
        EXPECT_EQ(query_value(*closed, "SELECT count(*) FROM artifacts"), "0");
      }
      auto old = folder_connection(folder);
      ASSERT_TRUE(old.has_value()) << old.error().message;
      keeper.reset();
      exec_sql(*old, kInsert);
      if (step == Step::CommitBegunBefore) {
        exec_sql(*old, "BEGIN IMMEDIATE");
        exec_sql(*old, "DELETE FROM artifacts");
      }

      // The new file, with rows of its own, renamed over the name; the old file's journal goes first.
      const auto made = dir.path("made.sqlite");
      {
        ASSERT_TRUE(Repository::open(made).has_value());
        Connection fill = raw_connection(made);
        for (int i = 0; i < 200; ++i) {
          exec_sql(fill, "INSERT INTO metadata (key, value) VALUES ('k" + std::to_string(i) + "', '" +
                             std::string(500, 'v') + "')");
        }
      }
      ::unlink(dir.path("atlas.sqlite-journal").c_str());
      ASSERT_EQ(::rename(made.c_str(), db.c_str()), 0);
      Connection writer = raw_connection(db);
      exec_sql(writer, "PRAGMA cache_size = 5");
      exec_sql(writer, "BEGIN IMMEDIATE");
      exec_sql(writer, "UPDATE metadata SET value = 'changed' WHERE key LIKE 'k%'");
      const auto journal = dir.path("atlas.sqlite-journal");
      ASSERT_TRUE(std::filesystem::is_regular_file(journal));
      const Entry before = entry(journal);

      switch (step) {
        case Step::Read:
          EXPECT_EQ(query_value(*old, "SELECT count(*) FROM artifacts"), "1");
          break;
        case Step::Write: {
          auto wrote = old->exec("DELETE FROM artifacts");
          ASSERT_FALSE(wrote.has_value());
          EXPECT_EQ(wrote.error().code, SQLITE_READONLY_DBMOVED);
          break;
        }
        case Step::CommitBegunBefore: {
          // Its own journal is gone with the old name; the commit would be its first write to the file.
          auto committed = old->exec("COMMIT");
          ASSERT_FALSE(committed.has_value());
          EXPECT_EQ(committed.error().code, SQLITE_READONLY_DBMOVED);
          (void)old->exec("ROLLBACK");
          EXPECT_EQ(query_value(*old, "SELECT count(*) FROM artifacts"), "1");
          break;
        }
      }
      EXPECT_EQ(entry(journal), before);
      EXPECT_EQ(what_name_holds(old->handle()), NameHolds::AnotherFile);

      exec_sql(writer, "COMMIT");
      EXPECT_FALSE(std::filesystem::exists(journal));
      EXPECT_EQ(query_value(writer, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(query_value(writer, "SELECT count(*) FROM metadata WHERE value = 'changed'"), "200");
      // The old file's connection reads its own rows still, and no journal it could take for its own.
      EXPECT_EQ(query_value(*old, "PRAGMA integrity_check"), "ok");
    }
  }
}

// Takes search permission off a folder, and from this thread the capabilities that let root pass it
// by, until destroyed: the names inside can then not be judged (EACCES).
class UnsearchableFolder {
 public:
  explicit UnsearchableFolder(const std::filesystem::path& folder) : folder_(folder) {
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) dropped[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = ::syscall(SYS_capset, &header_, dropped) == 0 && ::chmod(folder.c_str(), 0600) == 0;
  }
  ~UnsearchableFolder() {
    ::chmod(folder_.c_str(), 0700);
    ::syscall(SYS_capset, &header_, saved_);
  }
  UnsearchableFolder(const UnsearchableFolder&) = delete;
  UnsearchableFolder& operator=(const UnsearchableFolder&) = delete;

  bool ok() const { return ok_; }

 private:
  std::filesystem::path folder_;
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// A journal beside a name whose status cannot be read, for any reason but absence, may be this
// file's own hot journal: a read fails rather than answer from the file without it, and a journal
// is not opened for a write as if the name had been given a new file. (A write to a database with
// pages meets SQLite's own check first, which takes a name without status for a moved one; an empty
// database skips that check.)
TEST(FolderVfsTest, AJournalBesideANameThatCannotBeJudgedFailsTheCall) {
  struct Case {
    const char* name;
    bool empty;
    const char* sql;
    int code;
  };
  for (const Case& c : {Case{"read", false, "SELECT count(*) FROM sqlite_master", SQLITE_IOERR_ACCESS},
                        Case{"write", true, "CREATE TABLE t (x)", SQLITE_CANTOPEN}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.empty) {
      ASSERT_TRUE(Repository::open(dir.path("atlas.sqlite")).has_value());
    }
    const core::UniqueFd folder = open_folder(dir.root());
    auto connection = folder_connection(folder);
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    const std::string tables = query_value(*connection, "SELECT count(*) FROM sqlite_master");
    // The write's read under way: its question about a hot journal was asked before.
    if (c.empty) exec_sql(*connection, "BEGIN");
    EXPECT_EQ(query_value(*connection, "SELECT count(*) FROM sqlite_master"), tables);
    {
      const UnsearchableFolder unsearchable(dir.root());
      ASSERT_TRUE(unsearchable.ok()) << std::strerror(errno);
      struct stat st {};
      ASSERT_NE(::lstat(path_in_folder(folder.get(), "atlas.sqlite").c_str(), &st), 0);
      ASSERT_EQ(errno, EACCES);

      auto failed = connection->exec(c.sql);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().code, c.code) << failed.error().message;
    }
    if (c.empty) exec_sql(*connection, "ROLLBACK");
    exec_sql(*connection, c.sql);
    EXPECT_FALSE(std::filesystem::exists(dir.path("atlas.sqlite-journal")));
  }
}

TEST(FolderVfsTest, OpensOfOtherConnectionsAreTheUnixFileSystemsOwn) {
  // The open call replaced in SQLite's table serves every connection of the process: one of the
  // ordinary file system still opens what its name holds, once the folder's has refused it.
  TempDir dir;
  const auto db = dir.path("atlas.sqlite");
  if (::mknod(db.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "no device can be made here";
  const core::UniqueFd folder = open_folder(dir.root());
  ASSERT_FALSE(folder_connection(folder).has_value());
  const Watch watch(db);
  ASSERT_TRUE(watch.ok());

  sqlite3* plain = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &plain, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  sqlite3_close_v2(plain);
  EXPECT_NE(watch.events() & IN_OPEN, 0u);
}

}  // namespace
}  // namespace tovik::atlas::storage
