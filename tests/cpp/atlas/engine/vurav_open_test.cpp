// Constructing the engine for a project: where the index goes, what configuration is used, and
// how each failing step is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "atlas/storage/migrations.h"
#include "atlas/engine/vurav.h"
#include "atlas/storage/storage_fixture.h"

namespace tovik::atlas {
namespace {

using storage::testing::LogCapture;
using storage::testing::query_rows;
using storage::testing::query_value;
using storage::testing::TempDir;

// Parent folders are made first, so a config.toml under a missing .tovik can be written into a
// fresh temp dir. Binary mode keeps bytes such as the invalid UTF-8 pair unchanged, and the
// temporary stream is flushed and closed at the end of the statement.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file as raw bytes, so a failed open can be checked for leaving an existing
// database file byte-for-byte unchanged.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives the Database error inside a failed result, or a static sentinel when the open succeeded or
// failed with another error kind. Its operation is empty and its message is "<not a database
// error>", so later EXPECT_EQs fail with a readable value instead of dereferencing null. Being
// static, the returned reference outlives the call.
const core::atlas_errors::Database& database_error(const std::expected<Vurav, core::AtlasError>& result) {
  static const core::atlas_errors::Database kNone{"<not a database error>", ""};
  if (result.has_value()) return kNone;
  const auto* err = result.error().get<core::atlas_errors::Database>();
  return err != nullptr ? *err : kNone;
}

// A bare folder gets .tovik/atlas.sqlite under the default name, created with only owner
// read/write, migrated to schema version 9 and holding no artifacts.
TEST(VuravOpenTest, NewProjectGetsPrivateIndexAtCurrentVersion) {
  TempDir dir;
  const auto root = dir.root() / "project";
  std::filesystem::create_directory(root);

  LogCapture log;
  auto engine = Vurav::open(root);
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ(engine->project_root(), root);
  EXPECT_EQ(engine->db_path(), root / ".tovik" / "atlas.sqlite");
  EXPECT_EQ(engine->config().atlas.db_filename, "atlas.sqlite");

  // Masking st_mode with 0777 drops the file-type bits, so 0600 checks only the permission bits:
  // owner read and write, nothing for group or others.
  struct stat st {};
  ASSERT_EQ(::stat(engine->db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(storage::get_version(storage::testing::connection(engine->repository())).value(), 9u);
  EXPECT_EQ(engine->repository().count_artifacts().value(), 0);
  EXPECT_EQ(log.count({"WARN"}), 0u) << "a missing config.toml is not worth a warning";
  // Exactly one initialization line is logged, and it must carry the resolved database path.
  EXPECT_EQ(log.count({"Vurav initialized", "db_path=" + engine->db_path().string()}), 1u);
}

// db_filename from .tovik/config.toml replaces the default name, and the default-named file must
// not be created alongside it.
TEST(VuravOpenTest, ConfiguredFileNamePlacesTheDatabase) {
  TempDir dir;
  write_file(dir.root() / ".tovik" / "config.toml", "[atlas]\ndb_filename = \"index.db\"\n");
  auto engine = Vurav::open(dir.root());
  ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
  EXPECT_EQ(engine->db_path(), dir.root() / ".tovik" / "index.db");
  EXPECT_TRUE(std::filesystem::exists(dir.root() / ".tovik" / "index.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.root() / ".tovik" / "atlas.sqlite"));
}

// Each config is unusable in a different way, yet open still succeeds. The second and third also
// hold a valid db_filename, and it is ignored, so a bad file is dropped as a whole rather than
// merged key by key.
TEST(VuravOpenTest, UnusableConfigGivesTheWholeDefault) {
  const std::string_view configs[] = {
      "[atlas\n",                                                           // not TOML
      "[atlas]\ndb_filename = \"index.db\"\nmax_file_size = \"big\"\n",     // one key of the wrong type
      "[atlas]\ndb_filename = \"index.db\"\n# \xFF\xFE\n",                  // not UTF-8
  };
  for (std::string_view config : configs) {
    SCOPED_TRACE(std::string(config));
    // A fresh TempDir per case keeps a database made by an earlier case from satisfying the exists
    // checks.
    TempDir dir;
    write_file(dir.root() / ".tovik" / "config.toml", config);
    auto engine = Vurav::open(dir.root());
    ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
    EXPECT_EQ(engine->config().atlas.db_filename, "atlas.sqlite");
    EXPECT_TRUE(std::filesystem::exists(dir.root() / ".tovik" / "atlas.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(dir.root() / ".tovik" / "index.db"));
  }
}

// The root is canonicalised with links resolved before "..": link/sub/.. becomes real/sub/..,
// which is real. A purely lexical clean-up would give dir/link instead.
TEST(VuravOpenTest, RootIsCanonicalWhateverWayItWasNamed) {
  TempDir dir;
  const auto real = dir.root() / "real";
  std::filesystem::create_directories(real / "sub");
  std::filesystem::create_directory_symlink(real, dir.root() / "link");

  auto via_link = Vurav::open(dir.root() / "link" / "sub" / "..");
  ASSERT_TRUE(via_link.has_value()) << via_link.error().to_string();
  EXPECT_EQ(via_link->project_root(), real);
  EXPECT_TRUE(std::filesystem::exists(real / ".tovik" / "atlas.sqlite"));

  const auto cwd = std::filesystem::current_path();
  // The process working directory is changed only for the relative open and restored before any
  // ASSERT, so a failing assertion cannot leave later tests in the temp dir.
  std::filesystem::current_path(dir.root());
  auto relative = Vurav::open("real");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.has_value()) << relative.error().to_string();
  EXPECT_EQ(relative->project_root(), real);
}

// A root that cannot be resolved gives a WalkError carrying the path exactly as passed, with the
// OS message, and nothing is created on disk.
TEST(VuravOpenTest, UnresolvableRootFailsBeforeCreatingAnything) {
  TempDir dir;
  std::filesystem::create_directory(dir.root() / "real");
  // Passing the length 7 keeps the embedded NUL and the "/x" after it in the std::string; a plain
  // C-string constructor would stop at the NUL.
  const struct {
    std::string_view name;
    std::filesystem::path root;
    std::string_view message;
  } cases[] = {
      {"missing folder", dir.root() / "nope", "Failed to resolve project root: No such file or directory (os error 2)"},
      // Read up to the NUL byte, the name would be the existing folder "real".
      {"NUL byte in the name", dir.root() / std::string("real\0/x", 7),
       "Failed to resolve project root: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto engine = Vurav::open(c.root);
    ASSERT_FALSE(engine.has_value());
    const auto* err = engine.error().get<core::atlas_errors::WalkError>();
    ASSERT_NE(err, nullptr) << engine.error().to_string();
    EXPECT_EQ(err->path, c.root);
    EXPECT_EQ(err->message, c.message);
  }
  // Neither the missing folder nor a .tovik inside the folder the NUL-cut name points to may exist
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir.root() / "nope"));
  EXPECT_FALSE(std::filesystem::exists(dir.root() / "real" / ".tovik"));
}

// Each case breaks one step of the open; the Database error must name that step in operation, and
// its message must start with, or when whole is set equal, message_start.
TEST(VuravOpenTest, EachFailingStepNamesItself) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path& root)> prepare;
    std::string_view operation;
    std::string_view message_start;
    /// The message is exactly `message_start`, with nothing after it.
    bool whole = false;
  };
  const Case cases[] = {
      {".tovik is a file", [](const auto& root) { write_file(root / ".tovik", "not a folder"); }, "create_dir",
       "Failed to create .tovik directory: "},
      {"database folder name holds a NUL byte",
       [](const auto& root) {
         write_file(root / ".tovik" / "config.toml", "[atlas]\ndb_filename = \"sub\\u0000dir/atlas.sqlite\"\n");
       },
       "create_dir", "Failed to create .tovik directory: file name contained an unexpected NUL byte", true},
      {"database path is a folder",
       [](const auto& root) { std::filesystem::create_directories(root / ".tovik" / "atlas.sqlite"); }, "open",
       "unable to open database file: "},
      // Never opened: an open of a FIFO for reading would wait for a writer.
      {"database path is a FIFO",
       [](const auto& root) {
         std::filesystem::create_directories(root / ".tovik");
         // An ASSERT inside the lambda returns only from the lambda, not from the test.
         ASSERT_EQ(::mkfifo((root / ".tovik" / "atlas.sqlite").c_str(), 0600), 0);
       },
       "open", "unable to open database file: "},
      {"database path holds a NUL byte",
       [](const auto& root) { write_file(root / ".tovik" / "config.toml", "[atlas]\ndb_filename = \"a\\u0000b\"\n"); },
       "open", "database path contains a NUL byte", true},
      // Only a failed open names the file; later steps carry SQLite's message alone.
      {"database file is not SQLite",
       [](const auto& root) { write_file(root / ".tovik" / "atlas.sqlite", std::string(4096, '\x5a')); }, "schema",
       "file is not a database", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    c.prepare(dir.root());
    const auto db = dir.root() / ".tovik" / "atlas.sqlite";
    // The database is read only when it is a regular file: for the folder and FIFO cases the
    // snapshot stays empty, and reading a FIFO would block waiting for a writer.
    const std::string before = std::filesystem::is_regular_file(db) ? file_bytes(db) : std::string();

    auto engine = Vurav::open(dir.root());
    ASSERT_FALSE(engine.has_value());
    // If the error is not a Database error, the sentinel's empty operation makes the next check
    // fail with the full error text printed.
    const auto& err = database_error(engine);
    EXPECT_EQ(err.operation, c.operation) << engine.error().to_string();
    if (c.whole) {
      EXPECT_EQ(err.message, c.message_start);
    } else {
      // rfind with position 0 only tries a match at the start, so a result of 0 means message
      // begins with message_start.
      EXPECT_EQ(err.message.rfind(c.message_start, 0), 0u) << err.message;
    }
    // A failed open must not rewrite an existing file, such as the 4096-byte file that is not
    // SQLite.
    if (std::filesystem::is_regular_file(db)) {
      EXPECT_EQ(file_bytes(db), before);
    }
    // Nothing is created under a name cut short at a NUL byte.
    EXPECT_FALSE(std::filesystem::exists(dir.root() / ".tovik" / "sub"));
    EXPECT_FALSE(std::filesystem::exists(dir.root() / ".tovik" / "a"));
  }
}

// A second open of an already-initialised project must reuse the same file, neither re-running
// schema creation nor resetting created_at.
TEST(VuravOpenTest, TwoEnginesOnOneProjectShareTheIndex) {
  TempDir dir;
  auto first = Vurav::open(dir.root());
  ASSERT_TRUE(first.has_value());
  // The schema and created_at are read through the first engine's connection both before and after
  // the second open, so any change the second open made to the file would show up.
  auto& c = storage::testing::connection(first->repository());
  const auto schema = query_rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  const auto created = query_value(c, "SELECT value FROM metadata WHERE key = 'created_at'");

  auto second = Vurav::open(dir.root());
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(query_rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(query_value(c, "SELECT value FROM metadata WHERE key = 'created_at'"), created);

  Artifact a;
  a.symbol_name = "f";
  a.qualified_name = "m.f";
  a.file_path = "m.py";
  a.module_path = "m";
  // An artifact stored through the second engine and counted through the first proves both engines
  // use one database file.
  ASSERT_TRUE(second->repository().store_artifacts(std::vector<Artifact>{a}).has_value());
  EXPECT_EQ(first->repository().count_artifacts().value(), 1);
}

// db_filename may name subfolders, which are created under .tovik. A link is followed only while
// its target stays inside .tovik; otherwise open fails and nothing is written outside. An empty
// lands_at marks the failing cases.
TEST(VuravOpenTest, DatabaseFoldersAreMadeInsideAndLinksFollowedOnlyThere) {
  struct Case {
    std::string_view name;
    std::string_view db_filename;
    std::function<void(const std::filesystem::path& root, const std::filesystem::path& outside)> prepare;
    /// Where the database must end up, relative to the root; empty when the open must fail.
    std::string_view lands_at;
  };
  const Case cases[] = {
      {"missing folders are made", "one/two/index.db", [](const auto&, const auto&) {}, ".tovik/one/two/index.db"},
      {"a link to a folder inside .tovik",
       "sub/index.db",
       [](const auto& root, const auto&) {
         std::filesystem::create_directories(root / ".tovik" / "real");
         // The relative link target "real" resolves against the link's own folder, .tovik, so the
         // database lands in .tovik/real.
         std::filesystem::create_directory_symlink("real", root / ".tovik" / "sub");
       },
       ".tovik/real/index.db"},
      {"a link to a folder outside",
       "sub/index.db",
       [](const auto& root, const auto& outside) {
         std::filesystem::create_directories(root / ".tovik");
         // The absolute target lies outside the project, so placing the database through this link
         // must be refused.
         std::filesystem::create_directory_symlink(outside, root / ".tovik" / "sub");
       },
       ""},
      {".tovik a link to a folder outside", "atlas.sqlite",
       [](const auto& root, const auto& outside) { std::filesystem::create_directory_symlink(outside, root / ".tovik"); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    TempDir dir;
    const auto root = dir.root() / "project";
    const auto outside = dir.root() / "outside";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    c.prepare(root, outside);
    // Writing config.toml through a linked .tovik would put a file into outside and break the
    // emptiness check at the end.
    if (!std::filesystem::is_symlink(root / ".tovik")) {
      write_file(root / ".tovik" / "config.toml", fmt::format("[atlas]\ndb_filename = \"{}\"\n", c.db_filename));
    }

    auto engine = Vurav::open(root);
    if (c.lands_at.empty()) {
      const auto& err = database_error(engine);
      EXPECT_EQ(err.operation, "open");
      // The refusal names .tovik's path and is reported by the open step, with detail after the
      // colon.
      EXPECT_EQ(err.message.rfind("the index database must stay inside " + (root / ".tovik").string() + ": ", 0), 0u)
          << err.message;
    } else {
      ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
      struct stat st {};
      // lstat does not follow links, so a symlink at the landing path fails the S_ISREG check
      // instead of passing as its target.
      ASSERT_EQ(::lstat((root / c.lands_at).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600);
    }
    // In every case, failing or not, the outside folder stays empty: nothing was created through a
    // link.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
  }
}

}  // namespace
}  // namespace tovik::atlas
