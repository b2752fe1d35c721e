// A bound on how deeply a config.toml may nest before the TOML reader sees it. The reader builds
// tables and arrays by recursion, so a long dotted key (`x.a.a...`), a deep table header
// (`[x.a.a...]`, `[[x.a.a...]]`) or nested arrays and inline tables could exhaust the stack and
// end the process. A configuration of this module nests a few levels; text that nests deeper is
// refused as a whole.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tovik::core {

/// The deepest nesting accepted: open brackets and braces plus the dotted parts of the keys that
/// lead to a value.
inline constexpr size_t kMaxConfigNesting = 64;

/// Nothing when `toml_text` nests no deeper than `max_depth`, else why it is refused ("nesting
/// deeper than {max_depth} levels at line {n}"). The scan is lexical and errs towards counting
/// too deep only on text that is not valid TOML; strings and comments are passed over.
std::expected<void, std::string> check_config_nesting(std::string_view toml_text,
                                                      size_t max_depth = kMaxConfigNesting);

}  // namespace tovik::core
