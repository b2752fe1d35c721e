// Parsing and matching of log filter directives.
#include "core/log_filter.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace tovik::core::log {
namespace {

constexpr std::string_view kDefaultLevel = "info";

// ASCII-only case folding, so "WARN" and "Warn" match level names; bytes outside A-Z are compared
// as they are.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  for (const auto& [name, level] : kNames) {
    if (equals_ignore_case(text, name)) return level;
  }
  return std::nullopt;
}

// Module paths: ASCII word characters, "::" separators and hyphens (crate-style names).
bool valid_target(std::string_view target) {
  // An empty target is refused, so "=info" rejects the whole source.
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
  });
}

std::optional<Directive> parse_directive(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    // Without "=", a level name wins over a target: "warn" sets every target's level and is never
    // read as a module named warn. Any other valid name enables all levels of that target.
    if (auto level = parse_level(text)) return Directive{{}, *level};
    if (valid_target(text)) return Directive{std::string(text), LevelFilter::Trace};
    return std::nullopt;
  }
  // The text is split at the first "=", so "a=b=c" tries the level "b=c" and fails.
  const std::string_view target = text.substr(0, eq);
  const auto level = parse_level(text.substr(eq + 1));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

bool covers(std::string_view directive_target, std::string_view target) {
  // An empty target covers everything. Otherwise the prefix must end at a "::" boundary, so
  // "tovik" covers "tovik::io" but not "tovik_atlas".
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

bool Filter::enables(Level level, std::string_view target) const {
  // most_verbose_ is the lowest level of any directive, so lower levels are refused without a
  // scan. With no directives it is Off, and everything is refused.
  if (static_cast<uint8_t>(level) < static_cast<uint8_t>(most_verbose_)) return false;
  for (const Directive& d : directives_) {
    // Because directives are kept longest target first, the first one that covers the target
    // decides alone. With "a=warn,a::b=debug", debug passes for "a::b::c" but only warn and above
    // for "a::c".
    if (covers(d.target, target)) return static_cast<uint8_t>(level) >= static_cast<uint8_t>(d.level);
  }
  // Reached only when no directive covers the target, which needs the absence of a bare level,
  // since its empty target covers all.
  return false;
}

void Filter::add(Directive directive) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  // A directive for the same target replaces the old one in place, so the later one in a source
  // wins and each target stays single.
  if (same != directives_.end()) {
    *same = std::move(directive);
  } else {
    // Longest target first, so the first directive that covers a target is the most specific.
    auto at = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target.size() < directive.target.size(); });
    // Inserting before the first shorter target puts the new one after all targets of its length
    // or longer. The bare level, being empty, always stays last.
    directives_.insert(at, std::move(directive));
  }
  // Recomputed from scratch because a replacement can make the filter less verbose than before.
  most_verbose_ = LevelFilter::Off;
  for (const Directive& d : directives_) most_verbose_ = std::min(most_verbose_, d.level);
}

std::optional<Filter> parse_filter(std::string_view source) {
  Filter filter;
  size_t start = 0;
  // The `<=` visits the empty piece after a final comma, which is then skipped. For "a,", the
  // pieces are "a" and "", and the loop ends when start reaches 3.
  while (start <= source.size()) {
    size_t comma = source.find(',', start);
    if (comma == std::string_view::npos) comma = source.size();
    const std::string_view text = source.substr(start, comma - start);
    if (!text.empty()) {
      auto directive = parse_directive(text);
      if (!directive) return std::nullopt;
      filter.add(std::move(*directive));
    }
    start = comma + 1;
  }
  return filter;
}

Filter choose_filter(std::optional<std::string_view> env_value, std::optional<std::string_view> level) {
  // TOVIK_LOG that is not UTF-8, or does not parse, falls through to `level` without any report.
  if (env_value && is_valid_utf8(*env_value)) {
    if (auto filter = parse_filter(*env_value)) return std::move(*filter);
  }
  if (auto filter = parse_filter(level.value_or(kDefaultLevel))) return std::move(*filter);
  // "info" is a level name and always parses, so this optional always holds a value.
  return *parse_filter(kDefaultLevel);
}

}  // namespace tovik::core::log
