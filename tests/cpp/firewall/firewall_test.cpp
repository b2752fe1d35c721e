// Building a project's firewall: where the policy comes from, what is logged, and the fallback
// to the production defaults for every kind of unusable policy file.
#include "firewall/firewall.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/log_lines.h"
#include "support/temp_tree.h"

namespace tovik::firewall {
namespace {

// Each test gets its own temporary project tree and a capture of the log lines that the build
// writes.
class FirewallBuild : public ::testing::Test {
 protected:
  // The directory is created first, because the file cannot be written without it. Binary mode
  // writes bytes such as "\xff" exactly as given.
  void write_policy(std::string_view content) {
    std::filesystem::create_directories(tree_.root() / ".tovik");
    std::ofstream(tree_.root() / ".tovik" / "firewall.yaml", std::ios::binary) << content;
  }
  std::string policy_file() const { return (tree_.root() / ".tovik" / "firewall.yaml").string(); }
  // Keeps only the captured lines that contain " WARN ".
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : log_.lines())
      if (l.find(" WARN ") != std::string::npos) out.push_back(l);
    return out;
  }

  test_support::TempTree tree_;
  test_support::LogLines log_{"info"};
};

// The policy keeps the entry "requests>=2.28" as written. The validator's set, however, holds only
// the name "requests". The last log line reports initialization for the given root, and no warning
// is logged.
TEST_F(FirewallBuild, ValidFileIsUsedAndRecordedAsTheSource) {
  write_policy("mode: audit_only\nallowed_packages: [requests>=2.28]\n");
  const Firewall fw = build_firewall(tree_.root().string());
  EXPECT_EQ(fw.policy.mode, PolicyMode::AuditOnly);
  EXPECT_EQ(fw.policy.allowed_packages, std::vector<std::string>{"requests>=2.28"});
  EXPECT_EQ(fw.config_source, ConfigSource::File);
  EXPECT_EQ(fw.config_path, policy_file());
  EXPECT_EQ(fw.project_root, tree_.root().string());
  EXPECT_TRUE(warnings().empty());
  ASSERT_FALSE(log_.lines().empty());
  EXPECT_NE(log_.lines().back().find("tovik_native::firewall: Firewall initialized project=" + tree_.root().string()),
            std::string::npos)
      << log_.lines().back();
  EXPECT_EQ(fw.validator.allowed_packages.sorted_names(), std::vector<std::string_view>{"requests"});
}

// Each unusable file leads to the production defaults: version "2.0", 120 allowed packages, no
// config path, and exactly one warning. That warning names the file and the error and ends with
// the fallback notice.
TEST_F(FirewallBuild, EveryUnusableFileFallsBackWithOneWarning) {
  struct Case {
    const char* name;
    std::optional<std::string_view> content;  // nullopt: no file at all
    std::string expected_error;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Policy error in '" + policy_file() + "': No such file or directory (os error 2)"},
      {"empty", "", "Policy error in 'config': No allowed packages in strict mode"},
      {"malformed", "mode: [", "YAML parse error: "},
      {"unknown mode", "mode: loud\n", "YAML parse error: mode: unknown variant `loud`"},
      {"not utf-8", "version: \xff\n", "Policy error in '" + policy_file() + "': stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Removes the previous case's file, so that the "missing" case really finds no file.
    std::filesystem::remove_all(tree_.root() / ".tovik");
    if (c.content) write_policy(*c.content);
    // Clears the log so that each case counts only its own warnings.
    log_.clear();
    const Firewall fw = build_firewall(tree_.root().string());
    EXPECT_EQ(fw.policy.version, "2.0") << c.name;
    EXPECT_EQ(fw.policy.allowed_packages.size(), 120u) << c.name;
    EXPECT_EQ(fw.config_source, ConfigSource::ProductionDefaults) << c.name;
    EXPECT_EQ(fw.config_path, "") << c.name;
    const auto warns = warnings();
    ASSERT_EQ(warns.size(), 1u) << c.name;
    const std::string prefix = "tovik_native::firewall: No firewall policy found at " + policy_file() + ": " + c.expected_error;
    EXPECT_NE(warns[0].find(prefix), std::string::npos) << c.name << "\n" << warns[0];
    EXPECT_TRUE(warns[0].ends_with(", using production defaults")) << warns[0];
    // Initialization is still logged after the fallback, as the last line.
    EXPECT_NE(log_.lines().back().find("Firewall initialized"), std::string::npos) << c.name;
  }
}

// policy_path joins the root as given, so an empty root yields a relative path. A nonexistent root
// is kept unchanged and simply falls back to the defaults.
TEST_F(FirewallBuild, RootIsTakenAsGiven) {
  EXPECT_EQ(policy_path(""), std::filesystem::path(".tovik/firewall.yaml"));
  EXPECT_EQ(policy_path("/p"), std::filesystem::path("/p/.tovik/firewall.yaml"));
  const Firewall fw = build_firewall("/nonexistent/project");
  EXPECT_EQ(fw.project_root, "/nonexistent/project");
  EXPECT_EQ(fw.config_source, ConfigSource::ProductionDefaults);
  EXPECT_EQ(config_source_text(fw.config_source), "production_defaults");
  EXPECT_EQ(config_source_text(ConfigSource::File), "file");
}

}  // namespace
}  // namespace tovik::firewall
