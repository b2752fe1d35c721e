// config.toml: the defaults of every key, what a file may override and how, the texts that
// reject the whole file, and loading from disk with its one warning for an unusable file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/config_nesting.h"
#include "core/logging.h"
#include "support/log_lines.h"
#include "support/temp_tree.h"

namespace tovik::core {
namespace {

using Strings = std::vector<std::string>;

// Checks a default-constructed ProjectConfig key by key. The parsing tests below start from these
// same defaults.
TEST(ProjectConfigDefaults, EveryKey) {
  const ProjectConfig c;
  EXPECT_EQ(c.atlas.ignore_patterns, (Strings{"__pycache__", ".venv", "venv", "node_modules", ".git", ".tox",
                                               ".pytest_cache", ".mypy_cache", "*.egg-info"}));
  EXPECT_EQ(c.atlas.max_file_size, 1000000u);
  EXPECT_EQ(c.atlas.parallel_workers, 4u);
  EXPECT_EQ(c.atlas.db_filename, "atlas.sqlite");
  // Every boolean of the atlas section defaults to true.
  for (bool flag : {c.atlas.incremental, c.atlas.extract_docstrings, c.atlas.detect_endpoints,
                    c.atlas.detect_contracts, c.atlas.auto_scan_on_first_search, c.atlas.track_git_commit}) {
    EXPECT_TRUE(flag);
  }

  EXPECT_EQ(c.security.allowed_extensions, (Strings{"py", "pyi", "md", "rst", "txt", "yaml", "yml", "toml", "json"}));
  EXPECT_EQ(c.security.denied_extensions, (Strings{"pem", "key", "crt", "p12", "pfx", "jks", "keystore"}));
  EXPECT_EQ(c.security.denied_directories, (Strings{"secrets", "certs", "certificates", "private", ".ssh"}));
  EXPECT_EQ(c.security.denied_file_patterns, (Strings{".env", ".env.*", "*.secret", "*.secrets", "id_rsa*",
                                                      "id_ed25519*", "*password*", "*credentials*"}));
  EXPECT_FALSE(c.security.strict_mode);

  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_FALSE(c.logging.include_location);
  EXPECT_TRUE(c.logging.include_target);

  EXPECT_FALSE(c.firewall.enabled);
  EXPECT_FALSE(c.firewall.allowed_deps_file.has_value());
  EXPECT_FALSE(c.firewall.blocked_deps_file.has_value());
  EXPECT_TRUE(c.firewall.typosquat_detection);
  EXPECT_EQ(c.firewall.typosquat_threshold, 0.8);

  EXPECT_FALSE(c.governance.require_index);
  EXPECT_TRUE(c.governance.critical_paths.empty());
  EXPECT_EQ(c.governance.min_artifacts_per_critical_path, 1u);
  EXPECT_FALSE(c.governance.fail_closed_on_unavailable);
  EXPECT_EQ(c.governance.max_index_age_seconds, 0u);
}

// Each lambda turns a default config into the expected result. Comparing whole configs therefore
// also proves that every key a text leaves out keeps its default.
TEST(ParseProjectConfig, AcceptedTexts) {
  const struct {
    const char* name;
    std::string_view text;
    std::function<void(ProjectConfig&)> expect;  // applied to the defaults gives the result
  } cases[] = {
      {"empty file", "", [](ProjectConfig&) {}},
      {"one key keeps the other defaults", "[atlas]\nmax_file_size = 5\n",
       [](ProjectConfig& c) { c.atlas.max_file_size = 5; }},
      {"dotted keys", "atlas.db_filename = \"x.db\"\natlas.parallel_workers = 0\n",
       [](ProjectConfig& c) {
         // Dotted keys at the top level fill the same fields as a section header, and zero is an
         // accepted worker count.
         c.atlas.db_filename = "x.db";
         c.atlas.parallel_workers = 0;
       }},
      {"inline table", "security = { strict_mode = true }\n", [](ProjectConfig& c) { c.security.strict_mode = true; }},
      {"empty list replaces the default list", "[atlas]\nignore_patterns = []\n",
       [](ProjectConfig& c) { c.atlas.ignore_patterns.clear(); }},
      {"list is replaced, not merged", "[security]\ndenied_directories = [\"vault\"]\n",
       [](ProjectConfig& c) { c.security.denied_directories = {"vault"}; }},
      {"integer accepted as float", "[firewall]\ntyposquat_threshold = 1\n",
       [](ProjectConfig& c) { c.firewall.typosquat_threshold = 1.0; }},
      {"optional paths", "[firewall]\nallowed_deps_file = \"deps/ok.txt\"\nblocked_deps_file = \"\"\n",
       [](ProjectConfig& c) {
         c.firewall.allowed_deps_file = "deps/ok.txt";
         // An empty string gives a path that is present but empty, not an absent one.
         c.firewall.blocked_deps_file = "";
       }},
      {"zero sizes", "[atlas]\nmax_file_size = 0\n", [](ProjectConfig& c) { c.atlas.max_file_size = 0; }},
      {"largest integer the reader holds", "[governance]\nmax_index_age_seconds = 9223372036854775807\n",
       [](ProjectConfig& c) { c.governance.max_index_age_seconds = 9223372036854775807u; }},
      {"every section at once",
       "[atlas]\nauto_scan_on_first_search = false\n[logging]\nlevel = \"debug\"\n"
       "[governance]\ncritical_paths = [\"src/api\"]\nrequire_index = true\n",
       [](ProjectConfig& c) {
         // Keys from several sections combine, and the given list replaces the empty default for
         // critical_paths.
         c.atlas.auto_scan_on_first_search = false;
         c.logging.level = "debug";
         c.governance.critical_paths = {"src/api"};
         c.governance.require_index = true;
       }},
      {"unknown, misspelt and wrongly cased keys are ignored",
       "extra = 1e300\n[atlas]\nMax_File_Size = \"x\"\nmax_file_sise = []\nfoo = { a = 1 }\n[tooling]\nx = 1\n",
       [](ProjectConfig&) {}},
      {"section as a date keeps its defaults", "security = 1979-05-27\n[atlas]\nmax_file_size = 7\n",
       [](ProjectConfig& c) { c.atlas.max_file_size = 7; }},
      {"section as a date-time or time", "logging = 1979-05-27T07:32:00Z\nfirewall = 07:32:00\n",
       [](ProjectConfig&) {}},
      {"section as an array fills keys by position", "security = [[\"md\"], [\"pem\"]]\n",
       [](ProjectConfig& c) {
         // Array elements fill the section's keys in order: the first goes to allowed_extensions,
         // the second to denied_extensions, and the remaining keys keep their defaults.
         c.security.allowed_extensions = {"md"};
         c.security.denied_extensions = {"pem"};
       }},
      {"array elements beyond the last key are ignored", "logging = [\"warn\", \"json\", true, false, 99]\n",
       [](ProjectConfig& c) {
         // The brace list follows LoggingConfig's member order (level, format, include_location,
         // include_target), the same order the array fills. The fifth element, 99, has no key and
         // is dropped.
         c.logging = {"warn", "json", true, false};
       }},
      {"infinity is a float", "[firewall]\ntyposquat_threshold = inf\n",
       [](ProjectConfig& c) { c.firewall.typosquat_threshold = std::numeric_limits<double>::infinity(); }},
  };
  for (const auto& c : cases) {
    auto parsed = parse_project_config(c.text);
    // ASSERT ends the iteration on a rejected text, so the dereference below only sees a parsed
    // config.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
    ProjectConfig expected;
    c.expect(expected);
    EXPECT_EQ(*parsed, expected) << c.name;
  }
}

// Each text must fail as a whole, and its message must contain mentions. An empty mentions is
// found at position 0 of any message, so those rows check only the rejection. Types are strict one
// way: 4.0 fails for an unsigned key, while an integer passes for a float. A section given as a
// number, string or boolean names the struct it should have filled.
TEST(ParseProjectConfig, RejectedTexts) {
  const struct {
    const char* name;
    std::string_view text;
    std::string_view mentions;
  } cases[] = {
      {"negative unsigned", "[atlas]\nmax_file_size = -1\n", "atlas.max_file_size"},
      {"float for unsigned", "[atlas]\nmax_file_size = 1.5\n", "max_file_size"},
      {"whole float for unsigned", "[atlas]\nparallel_workers = 4.0\n", "parallel_workers"},
      {"string for unsigned", "[atlas]\nparallel_workers = \"4\"\n", "parallel_workers"},
      {"string for boolean", "[security]\nstrict_mode = \"true\"\n", "strict_mode"},
      {"integer for text in an unread section", "[logging]\nlevel = 3\n", "logging.level"},
      {"non-string list element", "[atlas]\nignore_patterns = [\"a\", 1]\n", "ignore_patterns"},
      {"string for list", "[governance]\ncritical_paths = \"src\"\n", "critical_paths"},
      {"boolean for path", "[firewall]\nallowed_deps_file = false\n", "allowed_deps_file"},
      {"string for float", "[firewall]\ntyposquat_threshold = \"0.9\"\n", "typosquat_threshold"},
      {"integer section", "atlas = 5\n", "struct AtlasConfig"},
      {"string section", "security = \"strict\"\n", "struct SecurityConfig"},
      {"boolean section", "logging = true\n", "struct LoggingConfig"},
      {"float section", "firewall = 0.5\n", "struct FirewallConfig"},
      {"integer governance", "governance = 1\n", "struct GovernanceConfig"},
      {"wrong element in array form", "security = [[\"md\"], \"pem\"]\n", "security[1]"},
      {"duplicate key", "[atlas]\nmax_file_size = 1\nmax_file_size = 2\n", ""},
      {"duplicate table", "[atlas]\n[atlas]\n", ""},
      {"syntax error", "[atlas\n", ""},
      {"float too large in an ignored key", "other = 1e400\n", ""},
      {"absolute database name", "[atlas]\ndb_filename = \"/home/u/tool.sh\"\n", "does not stay inside .tovik/"},
      {"database name climbing out", "[atlas]\ndb_filename = \"../../x\"\n", "\"../../x\" does not stay inside"},
      {"database name climbing out after a folder", "atlas.db_filename = \"a/../../x\"\n", "db_filename"},
      {"database name naming the folder", "[atlas]\ndb_filename = \"a/..\"\n", "db_filename"},
      {"empty database name", "[atlas]\ndb_filename = \"\"\n", "db_filename"},
      {"database name in array form", "atlas = [[], 1, 1, \"/x.db\"]\n", "db_filename"},
  };
  // db_filename must stay inside .tovik/, so an absolute path, a climb such as a/../../x, a/..
  // naming the folder itself, and an empty name all fail, also in array form. 1e400 lies beyond a
  // double's range and refuses the file even under an unknown key.
  for (const auto& c : cases) {
    auto parsed = parse_project_config(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_NE(parsed.error().message.find(c.mentions), std::string::npos) << c.name << ": " << parsed.error().message;
  }
}

// Integers are whole numbers from -2^127 to 2^128 - 1 wherever they stand, beyond the reader's
// 64 signed bits: an unsigned key takes up to 2^64 - 1, a key nothing reads ignores the rest, and
// only a number outside that range (or a wrong one for its key) rejects the whole file. Wide
// numbers are found in every place of a value and in every TOML form, and never in keys,
// headers, strings or comments.
TEST(ParseProjectConfig, IntegersWiderThan64Bits) {
  // 2^64 - 1 is the largest value an unsigned key accepts; 2^64 itself is rejected below.
  constexpr uint64_t kMax = UINT64_MAX;
  const struct {
    const char* name;
    std::string_view text;
    std::function<void(ProjectConfig&)> expect;  // null: rejected
    std::string_view mentions = "";
  } cases[] = {
      {"largest unsigned", "[atlas]\nmax_file_size = 18446744073709551615\n",
       [](ProjectConfig& c) { c.atlas.max_file_size = kMax; }},
      {"one past the signed range", "[governance]\nmax_index_age_seconds = 9223372036854775808\n",
       [](ProjectConfig& c) { c.governance.max_index_age_seconds = 9223372036854775808u; }},
      {"hex, octal and binary with underscores",
       "[atlas]\nmax_file_size = 0xFFFF_ffff_FFFF_ffff\nparallel_workers = 0o1_777777777777777777777\n"
       "[governance]\nmin_artifacts_per_critical_path = "
       "0b1111111111111111111111111111111111111111111111111111111111111110\n",
       [](ProjectConfig& c) {
         // 0xFFFF_ffff_FFFF_ffff is sixteen F digits, which is 2^64 - 1. The octal value is a 1
         // followed by 21 sevens, 64 set bits, also 2^64 - 1. The binary value is 63 ones and a
         // final zero, 2^64 - 2, hence kMax - 1.
         c.atlas.max_file_size = kMax;
         c.atlas.parallel_workers = kMax;
         c.governance.min_artifacts_per_critical_path = kMax - 1;
       }},
      {"array form after wide characters on the same line",
       "atlas = [[\"\u00e9\u00e9\"], 18446744073709551615, 1_8446744073709551614, \"x.db\"]\n",
       [](ProjectConfig& c) {
         // Each é takes two bytes in UTF-8, and the wide numbers after them on the same line must
         // still be read. The array fills ignore_patterns, max_file_size, parallel_workers and
         // db_filename in that order.
         c.atlas.ignore_patterns = {"\u00e9\u00e9"};
         c.atlas.max_file_size = kMax;
         // 1_8446744073709551614 is 18446744073709551614 with one underscore, that is 2^64 - 2.
         c.atlas.parallel_workers = kMax - 1;
         c.atlas.db_filename = "x.db";
       }},
      {"after a byte-order mark", "\xEF\xBB\xBF" "atlas.max_file_size = 18446744073709551615\n",
       [](ProjectConfig& c) { c.atlas.max_file_size = kMax; }},
      {"wide integer as a float", "[firewall]\ntyposquat_threshold = -18446744073709551616\n",
       [](ProjectConfig& c) { c.firewall.typosquat_threshold = -18446744073709551616.0; }},
      {"up to 2^128 - 1 and down to -2^127 where nothing reads them",
       "big = 340282366920938463463374607431768211455\nsmall = -170141183460469231731687303715884105728\n"
       "hex = 0xffffffffffffffffffffffffffffffff\nmixed = [1, [18446744073709551616], {a = -9223372036854775809}]\n"
       "[atlas]\ndb_filename = \"kept.db\"\n[tooling]\nsize = 99999999999999999999\n",
       [](ProjectConfig& c) { c.atlas.db_filename = "kept.db"; }},
      {"wide numbers in keys, headers, strings and comments stay as they are",
       "[atlas]\n18446744073709551616 = 1\ndb_filename = \"18446744073709551616\" # 18446744073709551616\n"
       "x = { 18446744073709551616 = 2, y = '18446744073709551616' }\n[18446744073709551616]\nk = 1\n",
       [](ProjectConfig& c) { c.atlas.db_filename = "18446744073709551616"; }},
      {"one more than the largest unsigned", "[atlas]\nmax_file_size = 18446744073709551616\n", nullptr,
       "atlas.max_file_size: invalid value: integer 18446744073709551616, expected an unsigned integer of 64 bits"},
      {"wide negative for unsigned", "[atlas]\nparallel_workers = -9223372036854775809\n", nullptr,
       "atlas.parallel_workers: invalid value: integer -9223372036854775809, expected an unsigned integer"},
      {"wide integer for text", "[logging]\nlevel = 18446744073709551616\n", nullptr, "logging.level"},
      {"2^128 where nothing reads it", "[atlas]\ndb_filename = \"x.db\"\n[tooling]\nsize = 340282366920938463463374607431768211456\n",
       nullptr, "integer 340282366920938463463374607431768211456 at line 4 is outside the range"},
      {"below -2^127", "x = [-170141183460469231731687303715884105729]\n", nullptr, "outside the range"},
      {"hex past 128 bits", "x = 0x1_0000_0000_0000_0000_0000_0000_0000_0000\n", nullptr, "outside the range"},
      {"leading zero", "x = 018446744073709551616\n", nullptr, ""},
      {"doubled underscore", "x = 1__8446744073709551616\n", nullptr, ""},
      {"trailing underscore", "x = 18446744073709551616_\n", nullptr, ""},
      {"signed hex", "x = +0x10000000000000000\n", nullptr, ""},
      {"bare text after the number", "x = 18446744073709551616 y\n", nullptr, ""},
  };
  // SCOPED_TRACE adds the case name to every failure in this iteration, including failed ASSERTs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_project_config(c.text);
    // A null expect marks a rejected text, and continue keeps it from reaching the success checks.
    if (!c.expect) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().message.find(c.mentions), std::string::npos) << parsed.error().message;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    ProjectConfig expected;
    c.expect(expected);
    EXPECT_EQ(*parsed, expected);
  }
}

// The TOML reader recurses per level: every shape of deep nesting is refused before it is read,
// while strings, comments and shallow nesting pass.
TEST(ParseProjectConfig, NestingIsBoundedBeforeReading) {
  auto repeat = [](std::string_view part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  // One level past the bound. Each "{a.a.a = " adds an inline table and three key parts, so deep /
  // 3 + 1 copies also pass deep levels.
  const size_t deep = kMaxConfigNesting + 1;
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"dotted key", "x" + repeat(".a", deep) + " = 1\n", false},
      {"table header", "[x" + repeat(".a", deep) + "]\n", false},
      {"array of tables header", "[[x" + repeat(".a", deep) + "]]\n", false},
      {"nested arrays", "x = " + repeat("[", deep) + repeat("]", deep) + "\n", false},
      {"nested inline tables", "x = " + repeat("{a = ", deep) + "1" + repeat("}", deep) + "\n", false},
      {"dotted keys inside inline tables", "x = " + repeat("{a.a.a = ", deep / 3 + 1) + "1" + repeat("}", deep / 3 + 1) + "\n",
       false},
      {"dotted key at the bound", "x" + repeat(".a", kMaxConfigNesting) + " = 1\n", true},
      {"many shallow tables", repeat("[[t.a]]\nk = [[1], [2]]\n", 500), true},
      {"dots and brackets inside strings and comments",
       "a = \"" + repeat(".[{\\\"", 100) + "\"\nb = '" + repeat(".[", 100) + "'\n# " + repeat("[.", 100) +
           "\nc = \"\"\"\n" + repeat("{.\n", 100) + "\"\"\"\nd = '''" + repeat("[.", 100) + "'''\n",
       true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_project_config(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name << ": " << (parsed ? "" : parsed.error().message);
    if (!c.accepted && !parsed) {
      EXPECT_NE(parsed.error().message.find("nesting deeper than 64 levels at line 1"), std::string::npos)
          << c.name << ": " << parsed.error().message;
    }
  }
}

TEST(ParseProjectConfig, ValidSettingsElsewhereDoNotSurviveOneBadValue) {
  // max_file_size = 5 is valid, but include_target = "no" is a string for a boolean, so the parse
  // returns no config at all.
  const auto parsed = parse_project_config("[atlas]\nmax_file_size = 5\n[logging]\ninclude_target = \"no\"\n");
  EXPECT_FALSE(parsed.has_value());
}

// Writes config.toml under .tovik in a temporary tree and captures log lines for the fixture's
// lifetime.
class LoadProjectConfig : public ::testing::Test {
 protected:
  std::filesystem::path write(std::string_view bytes) {
    std::filesystem::create_directories(tree_.root() / ".tovik");
    const auto path = tree_.root() / ".tovik" / "config.toml";
    // Binary mode writes the bytes exactly as given, including the \xff byte one case needs.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  void expect_one_warning(const std::filesystem::path& path, std::string_view reason) {
    ASSERT_EQ(log_.lines().size(), 1u);
    const std::string& line = log_.lines()[0];
    EXPECT_NE(line.find(" WARN tovik_core::config: Ignoring unusable config.toml, using defaults path=" +
                        path.string() + " error="),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(reason), std::string::npos) << line;
  }

  test_support::TempTree tree_;
  test_support::LogLines log_;
};

TEST_F(LoadProjectConfig, ReadsAValidFileSilently) {
  const auto path = write("[atlas]\ndb_filename = \"sub/index.db\"\n");
  // A relative db_filename with a subfolder is kept as written, and a usable file logs nothing.
  EXPECT_EQ(load_project_config(path).atlas.db_filename, "sub/index.db");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LoadProjectConfig, AbsentOrUnreachableFileGivesDefaultsSilently) {
  // The first path's .tovik does not exist yet, and the second path's parent, plain, is a regular
  // file. Both count as absent files, not unusable ones.
  EXPECT_EQ(load_project_config(tree_.root() / ".tovik" / "config.toml"), ProjectConfig{});
  std::ofstream(tree_.root() / "plain") << "x";
  EXPECT_EQ(load_project_config(tree_.root() / "plain" / "config.toml"), ProjectConfig{});
  EXPECT_TRUE(log_.lines().empty());
}

// Each unusable file gives full defaults, dropping even its valid max_file_size = 5, plus exactly
// one warning. One \xff byte in a comment refuses the whole file as not UTF-8.
TEST_F(LoadProjectConfig, UnusableFileGivesDefaultsAndOneWarning) {
  const struct {
    const char* name;
    std::string_view bytes;
    std::string_view reason;
  } cases[] = {
      {"not UTF-8", "[atlas]\nmax_file_size = 5\n# \xff\n", "valid UTF-8"},
      {"not TOML", "[atlas\n", "line 1"},
      {"wrong value type", "[atlas]\nmax_file_size = 5\n[security]\nstrict_mode = \"yes\"\n", "security.strict_mode"},
      {"integer past 64 bits", "[atlas]\nmax_file_size = 18446744073709551616\n",
       "atlas.max_file_size: invalid value: integer 18446744073709551616"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's lines so the one-warning check sees only this case.
    log_.clear();
    const auto path = write(c.bytes);
    EXPECT_EQ(load_project_config(path), ProjectConfig{});
    expect_one_warning(path, c.reason);
  }
}

TEST_F(LoadProjectConfig, NamesThatAreNoRegularFileGiveDefaultsAndOneWarning) {
  const auto path = tree_.root() / ".tovik" / "config.toml";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string_view reason;
  } cases[] = {
      {"directory", [&] { std::filesystem::create_directories(path); }, "Is a directory (os error 21)"},
      // Neither may hang construction: a pipe without a writer, a device that never ends.
      {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Recreates an empty .tovik so each case makes config.toml afresh, with the previous case's
    // directory, pipe or link gone.
    std::filesystem::remove_all(tree_.root() / ".tovik");
    std::filesystem::create_directories(tree_.root() / ".tovik");
    c.make();
    EXPECT_EQ(load_project_config(path), ProjectConfig{});
    expect_one_warning(path, c.reason);
  }
}

}  // namespace
}  // namespace tovik::core
