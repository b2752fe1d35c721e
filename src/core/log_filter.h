// The directive filter of the log sink and the choice of its source. A source is a comma-separated
// list of directives: a bare level name sets the level of every target; `target` enables every
// level of that target; `target=level` sets its level. A target covers itself and the modules
// below it ("tovik_atlas" covers "tovik_atlas::storage"); the longest matching target decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.h"

namespace tovik::core::log {

/// The least severe level a directive lets through; `Off` lets nothing through.
enum class LevelFilter : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Directive {
  /// Empty for a bare level, which applies to every target.
  std::string target;
  LevelFilter level = LevelFilter::Trace;

  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  /// A filter without directives: it enables nothing.
  Filter() = default;

  bool enables(Level level, std::string_view target) const;
  /// Directives from the most specific (longest target) to the bare level; one per target.
  const std::vector<Directive>& directives() const { return directives_; }
  /// The most verbose level any directive lets through (`Off` when none does).
  LevelFilter most_verbose() const { return most_verbose_; }

  /// Adds a directive; a later directive for the same target replaces the earlier one.
  void add(Directive directive);

 private:
  std::vector<Directive> directives_;
  LevelFilter most_verbose_ = LevelFilter::Off;
};

/// Parses a whole source. Empty directives (",,") are skipped, so "" gives a filter that enables
/// nothing; any directive that does not parse rejects the whole source.
std::optional<Filter> parse_filter(std::string_view source);

/// The filter `init_logging` installs: `env_value` (the raw bytes of TOVIK_LOG, when set) if it
/// is valid UTF-8 and parses; else `level` (absent means "info") if it parses; else "info".
Filter choose_filter(std::optional<std::string_view> env_value, std::optional<std::string_view> level);

}  // namespace tovik::core::log
