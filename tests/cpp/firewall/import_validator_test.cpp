// The verdict on import names: against the production policy, and against small policies that
// isolate one table at a time.
#include "firewall/import_validator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "firewall/production_defaults.h"
#include "firewall/stdlib_modules.h"

namespace tovik::firewall {
namespace {

// One expected verdict for one name, where status is compared as the text status_text gives. A
// blocked row with an empty detail checks only the status. A typosquat row always has both detail
// and distance compared.
struct Expect {
  std::string_view name;
  std::string_view status;
  /// Blocked: the reason's message; typosquat: the intended package.
  std::string_view detail = {};
  // The edit distance expected for a typosquat. Misspellings listed in the policy's known_typos
  // report 0 here, as the Typosquats rows show.
  uint64_t distance = 0;
};

// Checks the status text first, then the variant's payload. The two payload checks differ: blocked
// compares its message only when detail is given, but typosquat compares intended and distance
// unconditionally. So a typosquat row left at the defaults expects an empty intended name and
// distance 0.
void check(const ImportValidator& v, const Expect& e) {
  const ValidationResult r = validate_import(v, e.name);
  EXPECT_EQ(status_text(r), e.status) << "'" << e.name << "'";
  if (const auto* blocked = std::get_if<validation::Blocked>(&r); blocked && !e.detail.empty()) {
    EXPECT_EQ(blocked->error.to_string(), e.detail) << e.name;
  }
  if (const auto* typo = std::get_if<validation::Typosquat>(&r)) {
    EXPECT_EQ(typo->intended, e.detail) << e.name;
    EXPECT_EQ(typo->distance, e.distance) << e.name;
  }
}

// A function-local static is built once on first use and then shared by every test that calls
// this. Tests only read it through the const reference.
const ImportValidator& production() {
  static const ImportValidator v = build_import_validator(production_default_policy());
  return v;
}

TEST(ImportValidator, ProductionPolicyRules) {
  const Expect cases[] = {
      {"os.system", "blocked", "Package 'os.system' blocked by pattern 'os.system': Shell injection vulnerability, command execution"},
      {"pickle.loads", "blocked", "Package 'pickle.loads' blocked by pattern 'pickle': Arbitrary code execution via deserialization - CVE-prone"},
      {"pickle", "blocked"},  // rules come before the standard library
      {"os.execv", "blocked", "Package 'os.execv' blocked by pattern 'os.exec': Direct process replacement"},
      {"os.spawnl", "blocked"},
      {"os.spawnv", "blocked"},
      {"xml.etree.ElementTree", "blocked"},
      {"crypt", "blocked"},
      {"crypt.methods", "blocked"},
      {"md5", "blocked"},
      {"sha1", "blocked"},
      {"subprocess.Popen", "blocked"},
  };
  for (const Expect& e : cases) check(production(), e);
}

// A prefix rule without a dot, such as 'crypt' or 'marshal', matches only the module itself or
// names after a following dot, not longer words that share its letters. The next test shows that a
// dotted prefix behaves differently.
TEST(ImportValidator, BareModulePrefixRulesStopAtTheModuleBoundary) {
  const Expect cases[] = {
      {"cryptography", "allowed"},  // not blocked by "crypt"
      {"marshmallow", "allowed"},   // not blocked by "marshal"
      {"marshal.loads", "blocked"},
      {"pickletools", "allowed"},   // its own standard-library module
      {"cgitb", "allowed"},
      {"os.systemx", "allowed"},    // exact rules match only the whole name
      {"subprocess.run", "allowed"},
      {"hashlib", "allowed"},
  };
  for (const Expect& e : cases) check(production(), e);
}

// Allowed and standard-library entries cover their dotted children at any depth. For example,
// os.path.join passes under os or os.path.
TEST(ImportValidator, DottedStandardLibraryAndAllowedNames) {
  const Expect cases[] = {
      {"os", "allowed"},           {"os.path", "allowed"},         {"os.path.join", "allowed"},
      {"urllib.parse", "allowed"}, {"urllib.parse.quote", "allowed"}, {"json", "allowed"},
      {"json.decoder", "allowed"}, {"requests.adapters", "allowed"}, {"collections.abc", "allowed"},
  };
  for (const Expect& e : cases) check(production(), e);
}

// Names under a project's own package and names starting with relative dots come out unknown and
// are never treated as near misses. '.re' stays unknown even though 're' on its own is a standard
// module.
TEST(ImportValidator, ProjectsOwnModulesAreUnknownWithoutTyposquatSearch) {
  const Expect cases[] = {
      {"app.models", "unknown"}, {"src.core", "unknown"}, {".models", "unknown"},
      {".", "unknown"},          {"..core.db", "unknown"}, {".re", "unknown"},
  };
  for (const Expect& e : cases) check(production(), e);
}

// Near misses report the distance to the nearest word within the production maximum of 2. A dotted
// name is judged like its first part, so reqeusts.adapters gives the same answer as reqeusts.
// 'Requests' is one substitution from 'requests', because the comparison keeps case.
TEST(ImportValidator, Typosquats) {
  const Expect cases[] = {
      {"reqeusts", "typosquat", "requests", 0},  // known misspelling
      {"request", "typosquat", "requests", 0},
      {"reqeusts.adapters", "typosquat", "requests", 0},
      {"flaks", "typosquat", "flask", 0},
      {"numpyy", "typosquat", "numpy", 1},
      {"Requests", "typosquat", "requests", 1},  // names are case-sensitive
      {"fastapj", "typosquat", "fastapi", 1},
      {"tensorflow", "unknown"},  // the nearest word is its own misspelling
      {"totally_unrelated_pkg", "unknown"},
      {"", "typosquat", "io", 2},  // the empty query is two edits from every two-letter word
  };
  for (const Expect& e : cases) check(production(), e);
}

// Sets only the two tables. Every other field keeps Policy's default-constructed value, which is
// why the next test has to switch typo detection off itself.
Policy policy_with(std::vector<std::string> allowed, std::vector<BlockedPattern> rules = {}) {
  Policy p;
  p.allowed_packages = std::move(allowed);
  p.blocked_patterns = std::move(rules);
  return p;
}

// Dotted prefixes are looked up only as long as the longest allowed entry: the entries at that
// length and every name around them keep their verdicts.
TEST(ImportValidator, DottedPrefixesUpToTheLongestAllowedEntry) {
  // Typo detection is off so that near misses such as a.b.c.de stay unknown instead of becoming
  // typosquats.
  Policy p = policy_with({"a.b.c.d", "xy"});
  p.typo_detection.enabled = false;
  const ImportValidator v = build_import_validator(p);
  // 100000 copies of 'a.' give a 200000-character name ending in a dot that never contains
  // a.b.c.d.
  const std::string long_name = [] {
    std::string name;
    for (int i = 0; i < 100000; ++i) name += "a.";
    return name;
  }();
  // This is the entry followed by 'xxx' rather than a dot, so it is not a child of a.b.c.d.
  const std::string cut_tail = "a.b.c.d" + std::string(3, 'x');
  // This name starts 'a.a.', so it shares no prefix with a.b.c.d.
  const std::string long_child = long_name + "b";
  // 'xy' is allowed, so everything after 'xy.' is its child however long the name is. Here that is
  // 200003 characters, which makes the name allowed.
  const std::string allowed_long = "xy." + long_name;
  const Expect cases[] = {
      {"a.b.c.d", "allowed"},  {"a.b.c.d.e", "allowed"}, {"a.b.c.d.e.f.g.h", "allowed"}, {"xy.a.b.c.d.e", "allowed"},
      {"a.b.c.de", "unknown"}, {"a.b.c", "unknown"},     {cut_tail, "unknown"},            {"b.a.b.c.d", "unknown"},
      {long_child, "unknown"}, {allowed_long, "allowed"},
  };
  for (const Expect& e : cases) check(v, e);
}

// The exact rule a.b.c wins on its own name even though its severity is Low, and severity plays no
// part in the choice. Otherwise the longest matching prefix supplies the message. 'ab' matches
// neither 'a' (no dot follows) nor 'a.b'.
TEST(ImportValidator, RuleThatEqualsTheNameWinsThenTheLongestPrefix) {
  const ImportValidator v = build_import_validator(policy_with(
      {}, {{"a", "A", Severity::High, {}, true}, {"a.b", "AB", Severity::High, {}, true}, {"a.b.c", "ABC", Severity::Low, {}, false}}));
  const Expect cases[] = {
      {"a.b.c", "blocked", "Package 'a.b.c' blocked by pattern 'a.b.c': ABC"},
      {"a.b.c.d", "blocked", "Package 'a.b.c.d' blocked by pattern 'a.b': AB"},
      {"a.bc", "blocked", "Package 'a.bc' blocked by pattern 'a.b': AB"},  // a dotted prefix reaches any character
      {"a.x", "blocked", "Package 'a.x' blocked by pattern 'a': A"},
      {"ab", "unknown"},
  };
  for (const Expect& e : cases) check(v, e);
}

// The rule table keeps one rule per pattern. The second entry for 'x' overwrites the first, both
// its reason and its exact match.
TEST(ImportValidator, LaterRuleWithTheSamePatternReplacesTheEarlier) {
  const ImportValidator v = build_import_validator(
      policy_with({}, {{"x", "first", Severity::High, {}, true}, {"x", "second", Severity::Low, {}, false}}));
  check(v, {"x", "blocked", "Package 'x' blocked by pattern 'x': second"});
  check(v, {"x.y", "unknown"});  // the replacement is an exact rule
}

// An empty prefix pattern blocks every name, allowed ones included, because rules are checked
// before the allowed table. An empty exact pattern matches only the empty name.
TEST(ImportValidator, EmptyPatterns) {
  const ImportValidator all = build_import_validator(policy_with({"requests"}, {{"", "everything", Severity::Low, {}, true}}));
  for (std::string_view name : {"", "requests", "os", ".x"}) check(all, {name, "blocked"});
  const ImportValidator only_empty = build_import_validator(policy_with({"requests"}, {{"", "nothing", Severity::Low, {}, false}}));
  check(only_empty, {"", "blocked", "Package '' blocked by pattern '': nothing"});
  check(only_empty, {"requests", "allowed"});
}

// Specs are cut to package names and duplicates are dropped. So 'requests>=2.28' and 'requests'
// give one entry, and 'uvicorn[standard]' gives 'uvicorn'. The typo tree is rooted at the first
// distinct name.
TEST(ImportValidator, TablesFromSpecs) {
  const ImportValidator v = build_import_validator(policy_with({"requests>=2.28", "uvicorn[standard]", "requests"}));
  EXPECT_EQ(v.allowed_packages.sorted_names(), (std::vector<std::string_view>{"requests", "uvicorn"}));
  ASSERT_EQ(v.typo_tree.size(), 2u);
  EXPECT_EQ(v.typo_tree.nodes()[0].word, "requests");
  ASSERT_EQ(v.typo_tree.nodes()[0].children.size(), 1u);
  EXPECT_EQ(v.typo_tree.nodes()[0].children[0].first, 8u);  // levenshtein("requests", "uvicorn")
  // The standard-library table always comes from the bundled list of 300 names, whatever the
  // policy holds.
  EXPECT_EQ(v.stdlib_modules.size(), 300u);
  check(v, {"requests.sessions", "allowed"});
  check(v, {"uvicorn", "allowed"});
}

// Only a line that is empty as read, or a '#' line, is skipped. Other lines are trimmed
// afterwards, so ' \t' comes out as an empty entry and '  json \r' comes out as 'json'.
TEST(ImportValidator, ModuleListSkipsBlankAndCommentLinesAndTrims) {
  EXPECT_EQ(parse_module_list("os\n#sys\n\n  json \r\n \t\nre"),
            (std::vector<std::string>{"os", "json", "", "re"}));
  const std::vector<std::string> stdlib = parse_module_list(kStdlibModules);
  ASSERT_EQ(stdlib.size(), 300u);
  EXPECT_TRUE(std::is_sorted(stdlib.begin(), stdlib.end()));
  EXPECT_EQ(stdlib.front(), "__future__");
  EXPECT_EQ(stdlib.back(), "zoneinfo");
}

// The known-typo map is keyed by misspelling. 'flsk' is listed under both flask and django, and it
// keeps the later one, django. The tree ends up with three words, with 'flsk' counted once.
TEST(ImportValidator, TypoSettings) {
  Policy p = policy_with({"flask"});
  p.typo_detection.known_typos = {{"flask", {"flsk"}}, {"django", {"djano", "flsk"}}};
  const ImportValidator later_wins = build_import_validator(p);
  EXPECT_EQ(later_wins.known_typos.at("flsk"), "django");
  EXPECT_EQ(later_wins.typo_tree.size(), 3u);  // "flsk" stored once
  check(later_wins, {"flsk", "typosquat", "django", 0});
  // 'flaskk' is one insertion away from 'flask'.
  check(later_wins, {"flaskk", "typosquat", "flask", 1});

  // With a maximum distance of 0 the tree search finds no near words, but the known-typo map still
  // answers exact misspellings.
  p.typo_detection.max_edit_distance = 0;
  const ImportValidator exact_only = build_import_validator(p);
  check(exact_only, {"flaskk", "unknown"});
  check(exact_only, {"djano", "typosquat", "django", 0});

  // Disabling detection turns every typo answer into unknown, known misspellings included,
  // although the tables are still built. Allowed names are unaffected.
  p.typo_detection.enabled = false;
  const ImportValidator disabled = build_import_validator(p);
  EXPECT_EQ(disabled.typo_tree.size(), 3u);  // still built
  check(disabled, {"djano", "unknown"});
  check(disabled, {"flask", "allowed"});
}

}  // namespace
}  // namespace tovik::firewall
