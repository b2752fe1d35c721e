// Integers wider than the TOML reader holds. The reader keeps integers in signed 64 bits and
// refuses every literal outside that range, while a configuration takes integers from -2^127 to
// 2^128 - 1 wherever they stand (an unsigned key up to 2^64 - 1; a key nothing reads ignores its
// value). So before the reader sees the text, each such literal in the place of a value is read
// here, recorded under the line and column the reader reports for that value, and replaced by
// "0" and spaces to its length, so that nothing else in the text moves.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace tovik::core {

/// A whole number from -2^127 to 2^128 - 1.
struct WideInteger {
  bool negative = false;
  unsigned __int128 magnitude = 0;

  bool operator==(const WideInteger&) const = default;
};

/// The decimal text of `value`, with "-" when it is negative.
std::string to_string(const WideInteger& value);

/// Where the reader places a value: 1-based line, and 1-based column counted in characters.
struct TextPosition {
  uint64_t line = 0;
  uint64_t column = 0;

  auto operator<=>(const TextPosition&) const = default;
};

struct WideIntegers {
  /// The text to hand the reader: the given text with each wide literal replaced.
  std::string text;
  /// The replaced literals' values by the position of their value.
  std::map<TextPosition, WideInteger> values;
};

/// The integer literals of `toml_text` outside the signed 64-bit range, taken out of the text; or,
/// for a literal outside -2^127..2^128 - 1, why the text is refused ("integer {literal} at line
/// {n} is outside the range from -2^127 to 2^128 - 1"). Literals that are not well-formed TOML
/// integers are left for the reader to refuse.
std::expected<WideIntegers, std::string> take_wide_integers(std::string_view toml_text);

}  // namespace tovik::core
