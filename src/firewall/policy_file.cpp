// The field tables of the five policy records and the file loading around them.
#include "firewall/policy_file.h"

#include <array>
#include <string>

#include "core/text.h"
#include "core/yaml/decode.h"
#include "core/yaml/reader.h"
#include "firewall/package_entry.h"
#include "core/contained_read.h"
#include "firewall/text_file.h"

namespace tovik::firewall {
namespace {

using core::yaml::Decoded;
using core::yaml::EnumText;
using core::yaml::FieldSpec;
using core::yaml::Node;
using core::yaml::Path;
using core::yaml::store;

// Spellings accepted for mode; they are the texts mode_text prints, so a reported mode reads back
// as the same mode.
constexpr std::array<EnumText<PolicyMode>, 3> kModes{{
    {"strict", PolicyMode::Strict}, {"audit_only", PolicyMode::AuditOnly}, {"disabled", PolicyMode::Disabled}}};

// The accepted spellings are capitalised, the same texts severity_text prints.
constexpr std::array<EnumText<Severity>, 4> kSeverities{{{"Critical", Severity::Critical},
                                                         {"High", Severity::High},
                                                         {"Medium", Severity::Medium},
                                                         {"Low", Severity::Low}}};

// Adapters with the (node, path) shape that store and decode_list take, so each field table names
// a decoder by function.
Decoded<std::string> text(const Node& n, const Path& p) { return core::yaml::decode_text(n, p); }
Decoded<bool> boolean(const Node& n, const Path& p) { return core::yaml::decode_bool(n, p); }
Decoded<uint64_t> u64(const Node& n, const Path& p) { return core::yaml::decode_u64(n, p); }
Decoded<std::vector<std::string>> texts(const Node& n, const Path& p) { return core::yaml::decode_text_list(n, p); }
Decoded<PolicyMode> mode(const Node& n, const Path& p) {
  return core::yaml::decode_enum<PolicyMode>(n, p, kModes, "enum PolicyMode");
}
Decoded<Severity> severity(const Node& n, const Path& p) {
  return core::yaml::decode_enum<Severity>(n, p, kSeverities, "enum Severity");
}

// Each row gives the key, a flag set only for pattern and reason, and the member its value is
// stored in; other keys left out keep BlockedPattern's defaults, such as Medium and exact
// matching.
constexpr std::array<FieldSpec<BlockedPattern>, 5> kBlockedPatternFields{{
    {"pattern", true, store<&BlockedPattern::pattern, text, BlockedPattern>},
    {"reason", true, store<&BlockedPattern::reason, text, BlockedPattern>},
    {"severity", false, store<&BlockedPattern::severity, severity, BlockedPattern>},
    {"alternatives", false, store<&BlockedPattern::alternatives, texts, BlockedPattern>},
    {"is_prefix_match", false, store<&BlockedPattern::is_prefix_match, boolean, BlockedPattern>},
}};

// The empty last argument is the value fields are stored into, here a BlockedPattern with its
// member defaults.
Decoded<BlockedPattern> blocked_pattern(const Node& n, const Path& p) {
  return core::yaml::decode_struct<BlockedPattern>(n, p, "struct BlockedPattern", kBlockedPatternFields, {});
}
Decoded<std::vector<BlockedPattern>> blocked_patterns(const Node& n, const Path& p) {
  return core::yaml::decode_list(n, p, blocked_pattern);
}

// Both keys carry the flag, so an entry names the real package and its misspellings together; each
// misspelling later maps to `actual` in the validator.
constexpr std::array<FieldSpec<KnownTypo>, 2> kKnownTypoFields{{
    {"actual", true, store<&KnownTypo::actual, text, KnownTypo>},
    {"typos", true, store<&KnownTypo::typos, texts, KnownTypo>},
}};

Decoded<KnownTypo> known_typo(const Node& n, const Path& p) {
  return core::yaml::decode_struct<KnownTypo>(n, p, "struct KnownTypo", kKnownTypoFields, {});
}
Decoded<std::vector<KnownTypo>> known_typos(const Node& n, const Path& p) {
  return core::yaml::decode_list(n, p, known_typo);
}

// No key is flagged: a section holding only "enabled: false" keeps distance 2 and no known typos.
constexpr std::array<FieldSpec<TypoDetectionConfig>, 3> kTypoDetectionFields{{
    {"enabled", false, store<&TypoDetectionConfig::enabled, boolean, TypoDetectionConfig>},
    {"max_edit_distance", false, store<&TypoDetectionConfig::max_edit_distance, u64, TypoDetectionConfig>},
    {"known_typos", false, store<&TypoDetectionConfig::known_typos, known_typos, TypoDetectionConfig>},
}};

Decoded<TypoDetectionConfig> typo_detection(const Node& n, const Path& p) {
  return core::yaml::decode_struct<TypoDetectionConfig>(n, p, "struct TypoDetectionConfig", kTypoDetectionFields, {});
}

// Omitted keys keep PolicyAtlasConfig's defaults: db_path "atlas.sqlite", cache_ttl 300, enabled
// and fail_open true.
constexpr std::array<FieldSpec<PolicyAtlasConfig>, 4> kAtlasFields{{
    {"enabled", false, store<&PolicyAtlasConfig::enabled, boolean, PolicyAtlasConfig>},
    {"db_path", false, store<&PolicyAtlasConfig::db_path, text, PolicyAtlasConfig>},
    {"cache_ttl", false, store<&PolicyAtlasConfig::cache_ttl, u64, PolicyAtlasConfig>},
    {"fail_open", false, store<&PolicyAtlasConfig::fail_open, boolean, PolicyAtlasConfig>},
}};

// Labelled "struct AtlasConfig" for the YAML layer, not with the C++ name PolicyAtlasConfig.
Decoded<PolicyAtlasConfig> atlas(const Node& n, const Path& p) {
  return core::yaml::decode_struct<PolicyAtlasConfig>(n, p, "struct AtlasConfig", kAtlasFields, {});
}

// No top-level key is flagged, so every section may be left out; nested sections go through the
// record decoders above.
constexpr std::array<FieldSpec<Policy>, 8> kPolicyFields{{
    {"version", false, store<&Policy::version, text, Policy>},
    {"mode", false, store<&Policy::mode, mode, Policy>},
    {"allowed_packages", false, store<&Policy::allowed_packages, texts, Policy>},
    {"blocked_patterns", false, store<&Policy::blocked_patterns, blocked_patterns, Policy>},
    {"allowed_internal_patterns", false, store<&Policy::allowed_internal_patterns, texts, Policy>},
    {"typo_detection", false, store<&Policy::typo_detection, typo_detection, Policy>},
    {"atlas", false, store<&Policy::atlas, atlas, Policy>},
    {"internal_prefixes", false, store<&Policy::internal_prefixes, texts, Policy>},
}};

}  // namespace

std::expected<Policy, core::yaml::YamlError> parse_policy_yaml(std::string_view source) {
  auto doc = core::yaml::read_document(source);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // With no document the result is Policy{}: strict with no allowed packages, so loading such a
  // file ends in validate_policy's "No allowed packages" error.
  if (!doc->has_value()) return Policy{};
  // Decoding starts from Policy{} at the root path, so each key the file leaves out keeps its
  // member initializer.
  return core::yaml::decode_struct<Policy>(***doc, Path::root(), "struct Policy", kPolicyFields, Policy{});
}

std::expected<void, FirewallError> validate_policy(const Policy& policy) {
  // Only strict mode needs packages; an audit_only or disabled policy with an empty list passes.
  if (policy.mode == PolicyMode::Strict && policy.allowed_packages.empty()) {
    return std::unexpected(firewall_errors::PolicyError{"config", "No allowed packages in strict mode"});
  }
  // The first blank entry ends the check: "   " trims to an empty name, while "requests>=2.0"
  // yields "requests" and passes.
  for (const std::string& entry : policy.allowed_packages) {
    if (package_name_of_entry(entry).empty()) {
      return std::unexpected(firewall_errors::PolicyError{"config", "allowed_packages contains empty or invalid entries"});
    }
  }
  return {};
}

std::expected<Policy, FirewallError> load_policy_file(const std::filesystem::path& path,
                                                      const std::filesystem::path& project_root) {
  // Below the project root, the project's file may not lead (through a link) to a file outside it.
  auto data = project_root.empty() ? read_text_file(path)
                                   : core::read_utf8_below(project_root, path.lexically_relative(project_root));
  // The read error's text becomes the reason, and the path as path_text displays it becomes
  // config_path.
  if (!data) return std::unexpected(firewall_errors::PolicyError{core::path_text(path), std::move(data.error())});
  auto policy = parse_policy_yaml(*data);
  if (!policy) return std::unexpected(firewall_errors::YamlParse{policy.error().to_string()});
  // A validation failure passes through as its PolicyError with config_path "config", not the
  // file's path.
  if (auto valid = validate_policy(*policy); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*policy);
}

}  // namespace tovik::firewall
