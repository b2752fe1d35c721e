// Levenshtein distance over Unicode scalar values: inserting, deleting or substituting one
// character costs 1 (so swapping two neighbours costs 2). The typo tree, import validation and
// the popular-package check all measure closeness with it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tovik::firewall {

/// Edit distance between two UTF-8 texts, counted in characters.
uint64_t levenshtein_distance(std::string_view a, std::string_view b);

/// The same over already decoded characters; the typo tree keeps its words decoded so a search
/// decodes only the query.
uint64_t levenshtein_distance(std::span<const char32_t> a, std::span<const char32_t> b);

}  // namespace tovik::firewall
