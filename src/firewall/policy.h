// The firewall policy: which packages may be imported, which import paths are blocked and why,
// which prefixes are the project's own, and how typosquats are found. Every field's default is
// its member initializer, so a section or key left out of firewall.yaml gets exactly these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::firewall {

/// Reported only; no import decision depends on it.
enum class PolicyMode : uint8_t { Strict, AuditOnly, Disabled };

enum class Severity : uint8_t { Critical, High, Medium, Low };

/// "strict", "audit_only", "disabled": the file's spelling, also used by policy_mode and repr.
std::string_view mode_text(PolicyMode mode);
/// "Strict", "AuditOnly", "Disabled": the form get_policy_info reports.
std::string_view mode_name(PolicyMode mode);
/// "Critical", "High", "Medium", "Low", in the file and in reports alike.
std::string_view severity_text(Severity severity);

struct BlockedPattern {
  /// The import path, or its prefix when `is_prefix_match`, e.g. "os.system" or "pickle".
  std::string pattern;
  /// Why it is blocked; ends the "blocked" message.
  std::string reason;
  Severity severity = Severity::Medium;
  /// Packages suggested instead; kept for reporting.
  std::vector<std::string> alternatives;
  bool is_prefix_match = false;
};

struct KnownTypo {
  /// The real package, e.g. "requests".
  std::string actual;
  /// Misspellings of it, e.g. "reqeusts".
  std::vector<std::string> typos;
};

struct TypoDetectionConfig {
  bool enabled = true;
  /// Search radius of the typosquat search, in edits.
  uint64_t max_edit_distance = 2;
  std::vector<KnownTypo> known_typos;
};

inline constexpr std::string_view kDefaultAtlasDbPath = "atlas.sqlite";

/// Settings of a link to the code index that the firewall does not make; only `enabled` is
/// ever reported.
struct PolicyAtlasConfig {
  bool enabled = true;
  std::string db_path = std::string(kDefaultAtlasDbPath);
  uint64_t cache_ttl = 300;
  bool fail_open = true;
};

struct Policy {
  std::string version = "1.0";
  PolicyMode mode = PolicyMode::Strict;
  /// Bare names ("requests") or names with a version requirement ("requests>=2.0").
  std::vector<std::string> allowed_packages;
  std::vector<BlockedPattern> blocked_patterns;
  /// Patterns such as "app.*"; kept with the policy, read by no check.
  std::vector<std::string> allowed_internal_patterns;
  TypoDetectionConfig typo_detection;
  PolicyAtlasConfig atlas;
  /// Prefixes of the project's own modules, such as "app.".
  std::vector<std::string> internal_prefixes;
};

/// The default `db_path` of the atlas section.
inline std::string default_atlas_db_path() { return std::string(kDefaultAtlasDbPath); }

}  // namespace tovik::firewall
