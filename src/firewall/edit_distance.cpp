// Two-row dynamic programme; the rows live in a per-thread buffer because a typosquat search
// computes the distance once per visited tree word, for every undecided import name.
#include "firewall/edit_distance.h"

#include <algorithm>
#include <vector>

#include "firewall/unicode_text.h"

namespace tovik::firewall {

uint64_t levenshtein_distance(std::span<const char32_t> a, std::span<const char32_t> b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  thread_local std::vector<uint64_t> previous;
  thread_local std::vector<uint64_t> current;
  previous.resize(b.size() + 1);
  current.resize(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 0; i < a.size(); ++i) {
    current[0] = i + 1;
    for (size_t j = 0; j < b.size(); ++j) {
      const uint64_t substitution = previous[j] + (a[i] == b[j] ? 0 : 1);
      current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

uint64_t levenshtein_distance(std::string_view a, std::string_view b) {
  thread_local std::vector<char32_t> da;
  thread_local std::vector<char32_t> db;
  decode_scalars(a, da);
  decode_scalars(b, db);
  return levenshtein_distance(std::span<const char32_t>(da), std::span<const char32_t>(db));
}

}  // namespace tovik::firewall
