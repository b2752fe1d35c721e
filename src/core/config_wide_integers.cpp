// Which bytes are a value is told by the structure around them: after "=" comes a value, and in
// an array after "[" or ","; a key comes at the start of a line, after "{" and after "," in an
// inline table; a line that opens with "[" outside any array is a table header. A value is a
// string, an array, an inline table or a run of bare characters; only a run that is a
// well-formed TOML integer is read (dates, times and floats are not), in any of its forms:
// decimal with an optional sign, or unsigned 0x, 0o and 0b, each with single underscores
// between digits.
#include "core/config_wide_integers.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/config_lexing.h"

namespace tovik::core {
namespace {

using u128 = unsigned __int128;

constexpr u128 kMaxMagnitude = ~u128{0};                // 2^128 - 1
constexpr u128 kMaxNegativeMagnitude = u128{1} << 127;  // 2^127

bool is_bare(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
         c == '+' || c == '.' || c == ':';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

enum class Literal { NotAnInteger, Integer, TooWide };

// Reads `run` as a TOML integer into `out`.
Literal read_integer(std::string_view run, WideInteger& out) {
  std::string_view digits = run;
  out = WideInteger{};
  const bool sign = !digits.empty() && (digits[0] == '+' || digits[0] == '-');
  if (sign) {
    out.negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  unsigned base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
    if (sign) return Literal::NotAnInteger;
    base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    return Literal::NotAnInteger;  // no leading zeros in decimal
  }
  if (digits.empty()) return Literal::NotAnInteger;
  bool too_wide = false;
  bool after_digit = false;
  for (const char c : digits) {
    if (c == '_') {
      if (!after_digit) return Literal::NotAnInteger;
      after_digit = false;
      continue;
    }
    const unsigned d = static_cast<unsigned>(digit_value(c));
    if (d >= base) return Literal::NotAnInteger;
    after_digit = true;
    if (too_wide) continue;
    if (out.magnitude > (kMaxMagnitude - d) / base) {
      too_wide = true;
    } else {
      out.magnitude = out.magnitude * base + d;
    }
  }
  if (!after_digit) return Literal::NotAnInteger;  // a trailing underscore
  if (too_wide || (out.negative && out.magnitude > kMaxNegativeMagnitude)) return Literal::TooWide;
  if (out.magnitude == 0) out.negative = false;
  return Literal::Integer;
}

bool fits_in_int64(const WideInteger& value) {
  return value.negative ? value.magnitude <= (u128{1} << 63) : value.magnitude < (u128{1} << 63);
}

// The reader's column of `offset`: the characters since the line began, a byte-order mark at the
// start of the text not counted. Columns are asked in increasing order, so each line is counted
// once.
class ColumnCounter {
 public:
  explicit ColumnCounter(std::string_view text) : text_(text) {}

  uint64_t column(size_t line_begin, size_t offset) {
    if (line_begin != line_begin_ || offset < counted_to_) {
      line_begin_ = line_begin;
      counted_to_ = line_begin == 0 && text_.starts_with("\xEF\xBB\xBF") ? 3 : line_begin;
      characters_ = 0;
    }
    for (; counted_to_ < offset; ++counted_to_) {
      characters_ += (static_cast<unsigned char>(text_[counted_to_]) & 0xC0) != 0x80;
    }
    return characters_ + 1;
  }

 private:
  std::string_view text_;
  size_t line_begin_ = SIZE_MAX;
  size_t counted_to_ = 0;
  uint64_t characters_ = 0;
};

}  // namespace

std::string to_string(const WideInteger& value) {
  return fmt::format("{}{}", value.negative ? "-" : "", value.magnitude);
}

std::expected<WideIntegers, std::string> take_wide_integers(std::string_view text) {
  enum class Expect { Key, Header, Value, AfterValue };
  Expect expect = Expect::Key;
  std::vector<char> open;  // "[" for an array, "{" for an inline table
  WideIntegers out;
  out.text = std::string(text);
  ColumnCounter columns(text);
  ConfigLexer lexer(text);
  while (const auto piece = lexer.next()) {
    if (piece->is_string) {
      if (expect == Expect::Value) expect = Expect::AfterValue;
      continue;
    }
    const char c = text[piece->begin];
    if (c == '\n') {
      if (open.empty()) expect = Expect::Key;  // in an array a value may go on over lines
      continue;
    }
    switch (expect) {
      case Expect::Header:
        break;
      case Expect::Key:
        if (c == '[' && open.empty()) {
          expect = Expect::Header;
        } else if (c == '=') {
          expect = Expect::Value;
        } else if (c == '}' && !open.empty()) {
          open.pop_back();
          expect = Expect::AfterValue;
        }
        break;
      case Expect::Value:
        if (c == ' ' || c == '\t' || c == '\r') break;
        if (c == '[' || c == '{') {
          open.push_back(c);
          expect = c == '[' ? Expect::Value : Expect::Key;
          break;
        }
        if (c == ']' && !open.empty()) open.pop_back();  // an empty array, or one after a last ","
        expect = Expect::AfterValue;
        if (is_bare(c)) {
          size_t end = piece->begin;
          while (end < text.size() && is_bare(text[end])) ++end;
          const std::string_view run = text.substr(piece->begin, end - piece->begin);
          WideInteger value;
          const Literal literal = read_integer(run, value);
          if (literal == Literal::TooWide) {
            return std::unexpected(fmt::format("integer {} at line {} is outside the range from -2^127 to 2^128 - 1",
                                               run, piece->line));
          }
          if (literal == Literal::Integer && !fits_in_int64(value)) {
            out.values.emplace(TextPosition{piece->line, columns.column(piece->line_begin, piece->begin)}, value);
            out.text.replace(piece->begin, run.size(), "0" + std::string(run.size() - 1, ' '));
          }
        }
        break;
      case Expect::AfterValue:
        if (c == ',' && !open.empty()) {
          expect = open.back() == '[' ? Expect::Value : Expect::Key;
        } else if ((c == ']' || c == '}') && !open.empty()) {
          open.pop_back();
        }
        break;
    }
  }
  return out;
}

}  // namespace tovik::core
