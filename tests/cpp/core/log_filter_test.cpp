// Filter directives: which events a source lets through, which sources are rejected whole, and
// which source `init_logging` settles on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log_filter.h"

namespace tovik::core::log {
namespace {

// One query against a parsed filter: whether an event at this level and target should be let
// through.
struct Probe {
  Level level;
  std::string_view target;
  bool enabled;
};

// Expected results follow one rule. The directive whose target is the longest match of the event's
// target, whole or up to a "::", decides. A bare level covers targets no directive names, and
// without a bare level nothing else is enabled. For example, in
// "info,tovik_atlas=warn,tovik_atlas::storage=trace", an info event from tovik_atlas::scan meets
// tovik_atlas=warn, and info is below warn, so it is dropped.
TEST(LogFilter, DirectivesDecideByLongestMatchingTarget) {
  const struct {
    const char* name;
    std::string_view source;
    std::vector<Probe> probes;
  } cases[] = {
      {"bare level applies to every target",
       "warn",
       {{Level::Warn, "any", true}, {Level::Error, "a::b", true}, {Level::Info, "any", false}}},
      {"level names ignore case", "DeBuG", {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
      {"bare target enables all its levels",
       "tovik_atlas",
       {{Level::Trace, "tovik_atlas", true}, {Level::Trace, "tovik_atlas::scan", true}, {Level::Error, "other", false}}},
      {"target covers modules below it, not longer names",
       "tovik=info",
       {{Level::Info, "tovik::x", true}, {Level::Info, "tovik", true}, {Level::Error, "tovik_atlas", false}}},
      {"longest target wins over shorter and over default",
       "info,tovik_atlas=warn,tovik_atlas::storage=trace",
       {{Level::Info, "tovik_atlas::scan", false},
        {Level::Trace, "tovik_atlas::storage::migrations", true},
        {Level::Info, "tovik_firewall", true},
        {Level::Debug, "tovik_firewall", false}}},
      {"off silences a target", "trace,noisy=off", {{Level::Error, "noisy::x", false}, {Level::Trace, "quiet", true}}},
      {"later directive for the same target replaces earlier", "a=error,a=trace", {{Level::Debug, "a", true}}},
      {"later bare level replaces earlier", "trace,error", {{Level::Warn, "x", false}}},
      {"empty directives between commas are skipped", ",warn,,", {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
      {"empty source enables nothing", "", {{Level::Error, "x", false}}},
      {"only off enables nothing", "off", {{Level::Error, "x", false}}},
      {"targets without a bare level leave others off", "a=trace", {{Level::Error, "b", false}}},
  };
  for (const auto& c : cases) {
    const auto filter = parse_filter(c.source);
    // ASSERT rather than EXPECT, so a source that fails to parse stops the test before filter is
    // dereferenced.
    ASSERT_TRUE(filter.has_value()) << c.name;
    for (const Probe& p : c.probes) {
      EXPECT_EQ(filter->enables(p.level, p.target), p.enabled)
          << c.name << ": level " << static_cast<int>(p.level) << " target " << p.target;
    }
  }
}

// One malformed directive anywhere makes parse_filter return nothing rather than keeping the good
// ones. The list covers an unknown level, an empty target or level, spaces, span and field
// selectors, a second "=", and a non-ASCII target.
TEST(LogFilter, SourceWithAnyBadDirectiveIsRejectedWhole) {
  const std::string_view bad[] = {
      "app=loud", "info,app=loud", "=info", "app=", "my app=info", " info", "[span]=info", "a{x}=debug", "app=info=x",
      "caf\xc3\xa9=info",
  };
  for (std::string_view source : bad) EXPECT_FALSE(parse_filter(source).has_value()) << source;
}

// most_verbose is the loosest level any directive allows, here Debug from "a=debug". A target set
// to off does not raise it, and an empty source gives Off.
TEST(LogFilter, MostVerboseLevelOfTheSource) {
  EXPECT_EQ(parse_filter("warn,a=debug,b=off")->most_verbose(), LevelFilter::Debug);
  EXPECT_EQ(parse_filter("off")->most_verbose(), LevelFilter::Off);
  EXPECT_EQ(parse_filter("")->most_verbose(), LevelFilter::Off);
}

// choose_filter uses the environment value first. It falls back to the level argument when that
// value is absent, not UTF-8 or fails to parse, and to info when both are absent or bad. An empty
// value parses to a filter that enables nothing, and it is kept, not replaced.
TEST(LogFilter, ChoiceOfSource) {
  using Opt = std::optional<std::string_view>;
  const struct {
    const char* name;
    Opt env;
    Opt level;
    Probe probe;
  } cases[] = {
      {"variable wins over level", "trace", "error", {Level::Trace, "x", true}},
      {"variable with a bad directive falls back to level", "debug,app=loud", "error", {Level::Warn, "x", false}},
      {"variable that is not UTF-8 falls back to level", "\xff", "trace", {Level::Trace, "x", true}},
      {"empty variable enables nothing whatever the level", "", "trace", {Level::Error, "x", false}},
      {"no variable uses level", std::nullopt, "debug", {Level::Debug, "x", true}},
      {"no variable, no level means info", std::nullopt, std::nullopt, {Level::Info, "x", true}},
      {"no variable, no level: debug is off", std::nullopt, std::nullopt, {Level::Debug, "x", false}},
      {"bad level falls back to info", std::nullopt, "app=loud", {Level::Info, "x", true}},
      {"bad level fallback: debug is off", std::nullopt, "app=loud", {Level::Debug, "x", false}},
      {"empty level enables nothing", std::nullopt, "", {Level::Error, "x", false}},
      {"both bad means info", "a b", "c d", {Level::Info, "x", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_filter(c.env, c.level).enables(c.probe.level, c.probe.target), c.probe.enabled) << c.name;
  }
}

}  // namespace
}  // namespace tovik::core::log
