// The lookup tables built once per firewall from its policy, and the decision for one import
// name. Order of the tests: blocked rules; the standard library; allowed packages; the
// project's own code (relative names and internal prefixes); typosquats; otherwise unknown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_hash.h"
#include "firewall/allowed_packages.h"
#include "firewall/blocked_pattern_trie.h"
#include "firewall/policy.h"
#include "firewall/typo_tree.h"
#include "firewall/validation_result.h"

namespace tovik::firewall {

/// Lookups by string_view allocate nothing.
using TextSet = core::TextSet;
using TextMap = core::TextMap<std::string>;

struct ImportValidator {
  /// A name starting with one of these, or equal to one without its final ".", is the project's own.
  std::vector<std::string> internal_prefixes;
  BlockedPatternTrie blocked_patterns;
  TextSet stdlib_modules;
  /// Package names of the allowed entries ("requests" for "requests>=2.0").
  AllowedPackages allowed_packages;
  /// Known misspelling -> the package it stands for.
  TextMap known_typos;
  /// Allowed names (sorted, inserted first) and then the known misspellings.
  TypoTree typo_tree;
  uint64_t max_edit_distance = 2;
  bool typo_detection_enabled = true;
};

/// Builds every table from `policy`; only names, rules, prefixes and typo settings are used.
ImportValidator build_import_validator(const Policy& policy);

/// The verdict for `name`, which may be anything, the empty text included.
ValidationResult validate_import(const ImportValidator& validator, std::string_view name);

}  // namespace tovik::firewall
