// Every firewall error kind renders its own template, texts inserted unchanged.
#include "firewall/firewall_error.h"

#include <gtest/gtest.h>

namespace tovik::firewall {
namespace {

namespace fe = firewall_errors;

// Each fe:: kind converts to FirewallError in the case table, and to_string picks the template for
// that kind.
TEST(FirewallError, EachKindRendersItsTemplate) {
  struct Case {
    const char* name;
    FirewallError error;
    std::string_view message;
  };
  // Some cases cover edge behaviour. An empty package name renders as '', and quotes and newlines
  // in the reason are inserted unchanged. The suggestions given to InternalNotFound do not appear
  // in its text. The typosquat distance is printed as a number.
  const Case cases[] = {
      {"blocked exact", fe::BlockedPattern{"os.system", "os.system", "Shell injection vulnerability, command execution"},
       "Package 'os.system' blocked by pattern 'os.system': Shell injection vulnerability, command execution"},
      {"blocked by prefix shows both", fe::BlockedPattern{"pickle.loads", "pickle", "Arbitrary code execution via deserialization - CVE-prone"},
       "Package 'pickle.loads' blocked by pattern 'pickle': Arbitrary code execution via deserialization - CVE-prone"},
      {"texts unchanged", fe::BlockedPattern{"", "p", "it's \"bad\"\nreally"},
       "Package '' blocked by pattern 'p': it's \"bad\"\nreally"},
      {"typosquat", fe::Typosquat{"reqeusts", "requests", 2},
       "Possible typosquatting: 'reqeusts' looks like 'requests' (distance: 2)"},
      {"internal not found hides suggestions", fe::InternalNotFound{"app.x", {"app.y"}},
       "Internal import 'app.x' not found in codebase"},
      {"policy", fe::PolicyError{"config", "No allowed packages in strict mode"},
       "Policy error in 'config': No allowed packages in strict mode"},
      {"analysis", fe::AnalysisError{"a.py", "bad"}, "Analysis error in 'a.py': bad"},
      {"rules not found", fe::RulesNotFound{"/r"}, "Rules file not found: /r"},
      {"invalid rule", fe::InvalidRule{"r1", "why"}, "Invalid rule 'r1': why"},
      {"yaml", fe::YamlParse{"missing field `reason`"}, "YAML parse error: missing field `reason`"},
      {"io", fe::Io{"disk gone"}, "Firewall I/O error: disk gone"},
  };
  // The whole rendered text is compared, so any change to a template's wording or punctuation
  // fails here.
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.message) << c.name;
}

}  // namespace
}  // namespace tovik::firewall
