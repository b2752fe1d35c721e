// Reading firewall.yaml: defaults per key and per section, the accepted value forms, the fixed
// error forms, and the checks of validate_policy.
#include "firewall/policy_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "firewall/package_entry.h"
#include "firewall/production_defaults.h"
#include "support/temp_tree.h"

namespace tovik::firewall {
namespace {

// Parses text that is expected to succeed. On failure it reports the text and the error, then
// returns a default Policy so the caller's own checks still run and fail visibly.
Policy parse_ok(std::string_view text) {
  auto policy = parse_policy_yaml(text);
  EXPECT_TRUE(policy.has_value()) << text << "\n" << (policy ? "" : policy.error().to_string());
  return policy ? *policy : Policy{};
}

// The section defaults that an absent section and an empty section must both produce.
void expect_default_sections(const Policy& p) {
  EXPECT_TRUE(p.typo_detection.enabled);
  EXPECT_EQ(p.typo_detection.max_edit_distance, 2u);
  EXPECT_TRUE(p.typo_detection.known_typos.empty());
  EXPECT_TRUE(p.atlas.enabled);
  EXPECT_EQ(p.atlas.db_path, "atlas.sqlite");
  EXPECT_EQ(p.atlas.cache_ttl, 300u);
  EXPECT_TRUE(p.atlas.fail_open);
}

// An empty stream, a comment alone and a bare document marker each give every default, including
// version "1.0" and Strict mode.
TEST(PolicyFile, NothingWrittenGivesEveryDefault) {
  for (std::string_view text : {"", "# just a comment\n", "---\n"}) {
    const Policy p = parse_ok(text);
    EXPECT_EQ(p.version, "1.0");
    EXPECT_EQ(p.mode, PolicyMode::Strict);
    EXPECT_TRUE(p.allowed_packages.empty());
    EXPECT_TRUE(p.blocked_patterns.empty());
    EXPECT_TRUE(p.allowed_internal_patterns.empty());
    EXPECT_TRUE(p.internal_prefixes.empty());
    expect_default_sections(p);
  }
}

// Covers the accepted value forms. Version 3 reads as text, booleans may be written True, FALSE or
// false, and 0x3 is read as an integer. Flow and block mappings are both accepted. Unknown keys
// such as comment, extra and rules are ignored at every level. The second rule omits severity and
// is_prefix_match, which default to Medium and false.
TEST(PolicyFile, ReadsEveryField) {
  const Policy p = parse_ok(R"(
version: 3
mode: audit_only
allowed_packages: [requests>=2.28, "uvicorn[standard]"]
blocked_patterns:
  - pattern: pickle
    reason: "RCE"
    severity: Critical
    alternatives: [json]
    is_prefix_match: True
    comment: ignored
  - {pattern: eval, reason: no}
allowed_internal_patterns: ["app.*"]
typo_detection:
  enabled: FALSE
  max_edit_distance: 0x3
  known_typos:
    - actual: requests
      typos: [reqeusts, requsts]
atlas: {enabled: false, db_path: other.db, cache_ttl: 10, fail_open: false, extra: [1, 2]}
internal_prefixes: [app., src.]
rules: {anything: [goes, here]}
)");
  EXPECT_EQ(p.version, "3");
  EXPECT_EQ(p.mode, PolicyMode::AuditOnly);
  EXPECT_EQ(p.allowed_packages, (std::vector<std::string>{"requests>=2.28", "uvicorn[standard]"}));
  ASSERT_EQ(p.blocked_patterns.size(), 2u);
  EXPECT_EQ(p.blocked_patterns[0].pattern, "pickle");
  EXPECT_EQ(p.blocked_patterns[0].reason, "RCE");
  EXPECT_EQ(p.blocked_patterns[0].severity, Severity::Critical);
  EXPECT_EQ(p.blocked_patterns[0].alternatives, std::vector<std::string>{"json"});
  EXPECT_TRUE(p.blocked_patterns[0].is_prefix_match);
  EXPECT_EQ(p.blocked_patterns[1].reason, "no");  // text fields take any scalar as written
  EXPECT_EQ(p.blocked_patterns[1].severity, Severity::Medium);
  EXPECT_FALSE(p.blocked_patterns[1].is_prefix_match);
  EXPECT_EQ(p.allowed_internal_patterns, std::vector<std::string>{"app.*"});
  EXPECT_FALSE(p.typo_detection.enabled);
  EXPECT_EQ(p.typo_detection.max_edit_distance, 3u);
  ASSERT_EQ(p.typo_detection.known_typos.size(), 1u);
  EXPECT_EQ(p.typo_detection.known_typos[0].typos, (std::vector<std::string>{"reqeusts", "requsts"}));
  EXPECT_FALSE(p.atlas.enabled);
  EXPECT_EQ(p.atlas.db_path, "other.db");
  EXPECT_EQ(p.atlas.cache_ttl, 10u);
  EXPECT_FALSE(p.atlas.fail_open);
  EXPECT_EQ(p.internal_prefixes, (std::vector<std::string>{"app.", "src."}));
}

// A key written with no value: version becomes the empty string rather than "1.0", while lists and
// sections take their defaults. A section with only some keys keeps the defaults for the rest, so
// max_edit_distance stays 2 and db_path stays atlas.sqlite.
TEST(PolicyFile, PresentButEmptyValuesTakeDefaults) {
  const Policy p = parse_ok("version:\nallowed_packages:\ntypo_detection:\natlas:\n");
  EXPECT_EQ(p.version, "");
  EXPECT_TRUE(p.allowed_packages.empty());
  expect_default_sections(p);

  const Policy partial = parse_ok("typo_detection:\n  enabled: false\natlas:\n  cache_ttl: 5\n");
  EXPECT_FALSE(partial.typo_detection.enabled);
  EXPECT_EQ(partial.typo_detection.max_edit_distance, 2u);
  EXPECT_EQ(partial.atlas.cache_ttl, 5u);
  EXPECT_TRUE(partial.atlas.enabled);
  EXPECT_EQ(partial.atlas.db_path, "atlas.sqlite");
}

// Text fields keep scalars exactly as written. '~' and 'null' stay as those words rather than
// becoming empty, and 2.0 stays "2.0".
TEST(PolicyFile, ScalarsAreTextAsWritten) {
  EXPECT_EQ(parse_ok("version: 2.0\n").version, "2.0");
  EXPECT_EQ(parse_ok("version: ~\n").version, "~");
  EXPECT_EQ(parse_ok("version: null\n").version, "null");
  EXPECT_EQ(parse_ok("allowed_packages: [true, 1.5, ~]\n").allowed_packages,
            (std::vector<std::string>{"true", "1.5", "~"}));
}

// Only the start of each message is compared, so any detail after it may vary. A field path leads
// the message, with dots for nesting and indices for list entries. Missing fields are reported in
// declaration order, so pattern before reason and actual before typos. Mode values are lower case
// while severity names are capitalised.
TEST(PolicyFile, RejectsWithFixedErrorForms) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view message_start;
  };
  const Case cases[] = {
      {"mode capitalised", "mode: Strict\n",
       "mode: unknown variant `Strict`, expected one of `strict`, `audit_only`, `disabled`"},
      {"mode misspelt", "mode: strict_mode\n", "mode: unknown variant `strict_mode`"},
      {"mode empty", "mode:\n", "mode: unknown variant ``"},
      {"severity lower case", "blocked_patterns:\n  - {pattern: a, reason: b, severity: high}\n",
       "blocked_patterns[0].severity: unknown variant `high`, expected one of `Critical`, `High`, `Medium`, `Low`"},
      {"reason missing", "blocked_patterns:\n  - pattern: a\n", "blocked_patterns[0]: missing field `reason`"},
      {"pattern reported first", "blocked_patterns:\n  - severity: Low\n", "blocked_patterns[0]: missing field `pattern`"},
      {"empty list entry", "blocked_patterns:\n  -\n", "blocked_patterns[0]: missing field `pattern`"},
      {"known typo needs actual first", "typo_detection:\n  known_typos:\n    - {}\n",
       "typo_detection.known_typos[0]: missing field `actual`"},
      {"known typo needs typos", "typo_detection:\n  known_typos:\n    - actual: x\n",
       "typo_detection.known_typos[0]: missing field `typos`"},
      {"duplicate root key", "mode: strict\nmode: disabled\n", "duplicate field `mode`"},
      {"duplicate nested key", "atlas:\n  enabled: true\n  enabled: false\n", "atlas: duplicate field `enabled`"},
      {"yes is no boolean", "typo_detection:\n  enabled: yes\n",
       "typo_detection.enabled: invalid type: string \"yes\", expected a boolean"},
      {"quoted boolean", "atlas:\n  fail_open: 'true'\n", "atlas.fail_open: invalid type: string \"true\", expected a boolean"},
      {"empty boolean", "atlas:\n  enabled:\n", "atlas.enabled: invalid type: unit value, expected a boolean"},
      {"quoted number", "typo_detection:\n  max_edit_distance: '2'\n",
       "typo_detection.max_edit_distance: invalid type: string \"2\", expected u64"},
      {"negative number", "atlas:\n  cache_ttl: -1\n", "atlas.cache_ttl: invalid value: integer `-1`, expected u64"},
      {"null list", "allowed_packages: ~\n", "allowed_packages: invalid type: unit value, expected a sequence"},
      {"word list", "allowed_packages: requests\n", "allowed_packages: invalid type: string \"requests\", expected a sequence"},
      {"mapping as text", "version: {a: 1}\n", "version: invalid type: map, expected a string"},
      {"root is a list", "- a\n", "invalid type: sequence, expected struct Policy"},
      {"root is a tilde", "~\n", "invalid type: unit value, expected struct Policy"},
      {"section is a list", "typo_detection: [1]\n", "typo_detection: invalid type: sequence, expected struct TypoDetectionConfig"},
      {"atlas names its struct", "atlas: on\n", "atlas: invalid type: string \"on\", expected struct AtlasConfig"},
      {"rule is a word", "blocked_patterns: [x]\n", "blocked_patterns[0]: invalid type: string \"x\", expected struct BlockedPattern"},
      {"two documents", "mode: strict\n---\nmode: strict\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"syntax", "allowed_packages: [a, b\n", "while parsing a flow sequence"},
  };
  // ASSERT_FALSE ends the test on an unexpected success, before error() could be read from a value
  // that holds none.
  for (const Case& c : cases) {
    auto p = parse_policy_yaml(c.text);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_TRUE(p.error().to_string().starts_with(c.message_start)) << c.name << ": " << p.error().to_string();
  }
}

// Validation is a separate step after parsing. Strict mode, the default, needs at least one
// allowed package. An entry that cuts to an empty name fails in every mode. '>=1.0' passes because
// its cut name is its whole text, as the next test shows.
TEST(PolicyFile, ValidationNeedsAllowedPackagesInStrictModeOnly) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"empty file", "", "Policy error in 'config': No allowed packages in strict mode"},
      {"audit only without packages", "mode: audit_only\n", std::nullopt},
      {"disabled without packages", "mode: disabled\n", std::nullopt},
      {"blank entry", "allowed_packages: [requests>=2.0, '  ']\n",
       "Policy error in 'config': allowed_packages contains empty or invalid entries"},
      {"empty entry in audit mode", "mode: audit_only\nallowed_packages: ['']\n",
       "Policy error in 'config': allowed_packages contains empty or invalid entries"},
      {"operator-only entry passes", "allowed_packages: ['>=1.0']\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto valid = validate_policy(parse_ok(c.text));
    if (c.error) {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().to_string(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(valid.has_value()) << c.name;
    }
  }
  EXPECT_TRUE(validate_policy(production_default_policy()).has_value());
}

// Each spec is trimmed, a leading no-break space included, and then cut before a version operator
// or an extras bracket. A spec that starts with an operator keeps its whole text. Case, hyphens
// and dots are kept.
TEST(PolicyFile, PackageNameFromSpec) {
  struct Case {
    std::string_view spec, name;
  };
  const Case cases[] = {
      {"requests>=2.0", "requests"}, {"uvicorn[standard]", "uvicorn"}, {"pydantic ~= 2.0", "pydantic"},
      {"  numpy  ", "numpy"},         {">=1.0", ">=1.0"},              {"   ", ""},
      {"", ""},                       {"scikit-learn", "scikit-learn"}, {"os.path", "os.path"},
      {"Django!=3", "Django"},        {"a<2", "a"},                     {"\u00a0x==1", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(package_name_of_entry(c.spec), c.name) << c.spec;
}

// Gives each test its own TempTree to write policy files into.
class PolicyFileOnDisk : public ::testing::Test {
 protected:
  test_support::TempTree tree_;
};

// The cases show three error forms. Read and decode failures are wrapped as Policy error in
// '<path>' with the system message. YAML errors instead start with 'YAML parse error: '.
// Validation errors name 'config' rather than the path, which shows that loading parses first and
// then validates.
TEST_F(PolicyFileOnDisk, LoadsReportsAndWrapsEachFailure) {
  const auto good = tree_.write("good.yaml", "allowed_packages: [requests]\n");
  ASSERT_TRUE(load_policy_file(good).has_value());

  // 2 and 21 are the Linux errno values ENOENT and EISDIR, so these expected strings assume that
  // platform.
  const auto missing = tree_.root() / "missing.yaml";
  EXPECT_EQ(load_policy_file(missing).error().to_string(),
            "Policy error in '" + missing.string() + "': No such file or directory (os error 2)");
  EXPECT_EQ(load_policy_file(tree_.root()).error().to_string(),
            "Policy error in '" + tree_.root().string() + "': Is a directory (os error 21)");
  // A lone 0xE9 byte is not valid UTF-8, so decoding fails before any YAML is parsed.
  const auto latin1 = tree_.write("latin1.yaml", "version: caf\xe9\n");
  EXPECT_EQ(load_policy_file(latin1).error().to_string(),
            "Policy error in '" + latin1.string() + "': stream did not contain valid UTF-8");
  const auto bad = tree_.write("bad.yaml", "mode: loud\n");
  EXPECT_TRUE(load_policy_file(bad).error().to_string().starts_with("YAML parse error: mode: unknown variant `loud`"));
  // A NUL would cut the path short and read another file: refused instead.
  const std::string with_nul = tree_.root().string() + std::string("\0/x.yaml", 8);
  EXPECT_TRUE(load_policy_file(with_nul).error().to_string().ends_with("': file name contained an unexpected NUL byte"));
  // An empty file parses to the defaults, then fails the strict-mode check for allowed packages.
  const auto empty = tree_.write("empty.yaml", "");
  EXPECT_EQ(load_policy_file(empty).error().to_string(), "Policy error in 'config': No allowed packages in strict mode");
}

}  // namespace
}  // namespace tovik::firewall
