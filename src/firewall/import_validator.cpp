// Building the tables and applying them. A name is looked at whole and by its dotted prefixes:
// "os.path" is standard library through "os", "urllib.parse.quote" is allowed through the entry
// "urllib.parse", "requests.adapters" through "requests".
#include "firewall/import_validator.h"

#include <algorithm>
#include <utility>

#include "firewall/package_entry.h"
#include "firewall/stdlib_modules.h"

namespace tovik::firewall {
namespace {

std::string_view first_component(std::string_view name) { return name.substr(0, name.find('.')); }

bool is_projects_own(const ImportValidator& v, std::string_view name) {
  // A relative import names a module of the project itself.
  if (name.starts_with('.')) return true;
  // A prefix such as "app." also names the package "app" itself.
  return std::any_of(v.internal_prefixes.begin(), v.internal_prefixes.end(), [&](std::string_view prefix) {
    return name.starts_with(prefix) || (prefix.ends_with('.') && name == prefix.substr(0, prefix.size() - 1));
  });
}

}  // namespace

std::string_view status_text(const ValidationResult& result) {
  static constexpr std::string_view kTexts[] = {"allowed", "blocked", "typosquat", "unknown"};
  return kTexts[result.index()];
}

ImportValidator build_import_validator(const Policy& policy) {
  ImportValidator v;
  for (std::string& name : parse_module_list(kStdlibModules)) v.stdlib_modules.insert(std::move(name));
  for (const std::string& entry : policy.allowed_packages) v.allowed_packages.insert(package_name_of_entry(entry));
  for (const BlockedPattern& rule : policy.blocked_patterns) v.blocked_patterns.insert(rule);

  std::vector<std::string_view> words = v.allowed_packages.sorted_names();
  for (const KnownTypo& entry : policy.typo_detection.known_typos) {
    for (const std::string& typo : entry.typos) {
      v.known_typos.insert_or_assign(typo, entry.actual);
      words.push_back(typo);
    }
  }
  v.typo_tree = TypoTree(words);

  v.internal_prefixes = policy.internal_prefixes;
  v.max_edit_distance = policy.typo_detection.max_edit_distance;
  v.typo_detection_enabled = policy.typo_detection.enabled;
  return v;
}

ValidationResult validate_import(const ImportValidator& v, std::string_view name) {
  if (const BlockedPattern* rule = v.blocked_patterns.match(name)) {
    return validation::Blocked{firewall_errors::BlockedPattern{std::string(name), rule->pattern, rule->reason}};
  }
  const std::string_view first = first_component(name);
  if (v.stdlib_modules.contains(name) || v.stdlib_modules.contains(first)) return validation::Allowed{};
  if (v.allowed_packages.holds_name_or_dotted_prefix(name)) return validation::Allowed{};
  if (is_projects_own(v, name)) return validation::Unknown{};
  if (v.typo_detection_enabled && !v.typo_tree.empty()) {
    if (auto match = v.typo_tree.search(first, v.max_edit_distance)) {
      auto known = v.known_typos.find(match->word);
      const std::string_view intended = known != v.known_typos.end() ? std::string_view(known->second) : match->word;
      if (intended != first) return validation::Typosquat{std::string(intended), match->distance};
    }
  }
  return validation::Unknown{};
}

}  // namespace tovik::firewall
