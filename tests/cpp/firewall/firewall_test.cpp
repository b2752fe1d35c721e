// Building a project's firewall: where the policy comes from, what is logged, and the fallback
// to the production defaults for every kind of unusable policy file.
#include "firewall/firewall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "core/logging.h"

namespace tovik::firewall {
namespace {

namespace log = core::log;

class FirewallBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("fw_build_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    log::testing::capture("info", [this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::testing::reset();
    std::filesystem::remove_all(root_);
  }
  void write_policy(std::string_view content) {
    std::filesystem::create_directories(root_ / ".tovik");
    std::ofstream(root_ / ".tovik" / "firewall.yaml", std::ios::binary) << content;
  }
  std::string policy_file() const { return (root_ / ".tovik" / "firewall.yaml").string(); }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(" WARN ") != std::string::npos) out.push_back(l);
    return out;
  }

  std::filesystem::path root_;
  std::vector<std::string> lines_;
};

TEST_F(FirewallBuild, ValidFileIsUsedAndRecordedAsTheSource) {
  write_policy("mode: audit_only\nallowed_packages: [requests>=2.28]\n");
  const Firewall fw = build_firewall(root_.string());
  EXPECT_EQ(fw.policy.mode, PolicyMode::AuditOnly);
  EXPECT_EQ(fw.policy.allowed_packages, std::vector<std::string>{"requests>=2.28"});
  EXPECT_EQ(fw.config_source, ConfigSource::File);
  EXPECT_EQ(fw.config_path, policy_file());
  EXPECT_EQ(fw.project_root, root_.string());
  EXPECT_TRUE(warnings().empty());
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("tovik_native::firewall: Firewall initialized project=" + root_.string()), std::string::npos)
      << lines_.back();
  EXPECT_TRUE(fw.validator.allowed_packages.contains("requests"));
}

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
    std::filesystem::remove_all(root_ / ".tovik");
    if (c.content) write_policy(*c.content);
    lines_.clear();
    const Firewall fw = build_firewall(root_.string());
    EXPECT_EQ(fw.policy.version, "2.0") << c.name;
    EXPECT_EQ(fw.policy.allowed_packages.size(), 120u) << c.name;
    EXPECT_EQ(fw.config_source, ConfigSource::ProductionDefaults) << c.name;
    EXPECT_EQ(fw.config_path, "") << c.name;
    const auto warns = warnings();
    ASSERT_EQ(warns.size(), 1u) << c.name;
    const std::string prefix = "tovik_native::firewall: No firewall policy found at " + policy_file() + ": " + c.expected_error;
    EXPECT_NE(warns[0].find(prefix), std::string::npos) << c.name << "\n" << warns[0];
    EXPECT_TRUE(warns[0].ends_with(", using production defaults")) << warns[0];
    EXPECT_NE(lines_.back().find("Firewall initialized"), std::string::npos) << c.name;
  }
}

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
