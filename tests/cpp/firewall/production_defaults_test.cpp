// The production policy's fixed data: sizes, orders and the rows that decisions hinge on.
#include "firewall/production_defaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tovik::firewall {
namespace {

// Pins the production scalars and sections. The internal prefixes end in a dot, while the allowed
// internal patterns end in '.*'.
TEST(ProductionDefaults, ScalarsAndSections) {
  const Policy p = production_default_policy();
  EXPECT_EQ(p.version, "2.0");
  EXPECT_EQ(p.mode, PolicyMode::Strict);
  EXPECT_EQ(p.allowed_internal_patterns, (std::vector<std::string>{"app.*", "src.*", "lib.*", "tests.*"}));
  EXPECT_EQ(p.internal_prefixes, (std::vector<std::string>{"app.", "src.", "lib."}));
  EXPECT_TRUE(p.typo_detection.enabled);
  EXPECT_EQ(p.typo_detection.max_edit_distance, 2u);
  EXPECT_TRUE(p.atlas.enabled);
  EXPECT_EQ(p.atlas.db_path, "atlas.sqlite");
  EXPECT_EQ(p.atlas.cache_ttl, 300u);
  EXPECT_TRUE(p.atlas.fail_open);
}

// The list has 120 entries and the set of 120 shows there are no duplicates. The first 46 entries
// run from abc to zlib and include dotted names such as os.path and urllib.parse; third-party
// names follow from fastapi. tensorflow is absent, which is why the validator reports it unknown.
TEST(ProductionDefaults, AllowedPackagesInOrder) {
  const auto allowed = production_default_policy().allowed_packages;
  ASSERT_EQ(allowed.size(), 120u);
  EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()).size(), 120u);
  EXPECT_EQ(allowed.front(), "abc");
  EXPECT_EQ(allowed[21], "os.path");
  EXPECT_EQ(allowed[40], "urllib.parse");
  EXPECT_EQ(allowed[45], "zlib");
  EXPECT_EQ(allowed[46], "fastapi");
  EXPECT_EQ(allowed.back(), "toolz");
  for (std::string_view hyphenated : {"python-jose", "scikit-learn", "python-dotenv", "python-dateutil", "more-itertools"}) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), hyphenated), allowed.end()) << hyphenated;
  }
  EXPECT_EQ(std::find(allowed.begin(), allowed.end(), "tensorflow"), allowed.end());
}

// There are 27 rules: 15 prefix and 12 exact, with 10 Critical, 8 High, 8 Medium and 1 Low.
// os.system is exact, which is why os.systemx stays allowed in the validator tests. Alternatives
// are free text and need not be package names.
TEST(ProductionDefaults, BlockedRules) {
  const auto rules = production_default_policy().blocked_patterns;
  ASSERT_EQ(rules.size(), 27u);
  EXPECT_EQ(std::count_if(rules.begin(), rules.end(), [](const auto& r) { return r.is_prefix_match; }), 15);
  const auto severities = [&](Severity s) { return std::count_if(rules.begin(), rules.end(), [&](const auto& r) { return r.severity == s; }); };
  EXPECT_EQ(severities(Severity::Critical), 10);
  EXPECT_EQ(severities(Severity::High), 8);
  EXPECT_EQ(severities(Severity::Medium), 8);
  EXPECT_EQ(severities(Severity::Low), 1);

  EXPECT_EQ(rules[0].pattern, "pickle");
  EXPECT_EQ(rules[0].reason, "Arbitrary code execution via deserialization - CVE-prone");
  EXPECT_EQ(rules[0].alternatives, (std::vector<std::string>{"json", "orjson", "msgpack"}));
  EXPECT_EQ(rules[8].pattern, "os.system");
  EXPECT_EQ(rules[8].reason, "Shell injection vulnerability, command execution");
  EXPECT_FALSE(rules[8].is_prefix_match);
  EXPECT_EQ(rules[15].alternatives, (std::vector<std::string>{"paramiko (SFTP)", "ftplib with TLS"}));
  EXPECT_EQ(rules[23].pattern, "crypt");
  EXPECT_EQ(rules[26].pattern, "assert");
  EXPECT_EQ(rules[26].severity, Severity::Low);
}

// The groups keep the policy's order. requests comes first, and its five misspellings include
// 'request', which the validator reports at distance 0.
TEST(ProductionDefaults, KnownTypos) {
  const auto typos = production_default_policy().typo_detection.known_typos;
  ASSERT_EQ(typos.size(), 8u);
  EXPECT_EQ(typos[0].actual, "requests");
  EXPECT_EQ(typos[0].typos, (std::vector<std::string>{"reqeusts", "requsts", "reqests", "request", "reequests"}));
  EXPECT_EQ(typos[5].actual, "tensorflow");
  EXPECT_EQ(typos[7].actual, "pydantic");
  EXPECT_EQ(typos[7].typos, (std::vector<std::string>{"pydanctic", "pydnatic", "pydantc"}));
}

}  // namespace
}  // namespace tovik::firewall
