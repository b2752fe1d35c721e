// Event line formatting: the styling codes, the quoting of text values (the escapes of a
// debug-printed string: \" \\ \n \r \t \0 and \u{..} for characters that do not print or that
// extend the previous grapheme) and the shortest round-trip form of floating-point values.
#include "core/log_format.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/text.h"

namespace tovik::core::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// Every styled piece carries its own reset, so a style never leaks into the text that follows it,
// even when pieces are joined or some are left out.
void append_styled(std::string& out, std::string_view style, std::string_view text) {
  out.append(style);
  out.append(text);
  out.append(kReset);
}

bool prints_as_is(char32_t cp) {
  // Grapheme extenders such as combining marks are tested first because their general category
  // alone would let them print, and they would then fuse with the preceding quote or escape.
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_value(std::string& out, const Value& value) {
  // Quoted values pass through debug_text; Plain values (numbers, booleans, display forms) are
  // copied byte for byte.
  if (value.style == Value::Style::Quoted) {
    out.append(debug_text(value.text));
  } else {
    out.append(value.text);
  }
}

}  // namespace

Value::Value(double v) : style(Style::Plain) {
  if (std::isnan(v)) {
    text = "NaN";
  } else if (std::isinf(v)) {
    text = v < 0 ? "-inf" : "inf";
  } else {
    // Fixed notation with the fewest digits that read back as `v`: 1.0 -> "1", 1e21 -> all digits.
    char buf[400];
    // 400 bytes hold any double in fixed form: the largest needs 309 integer digits, the smallest
    // subnormal about 326 characters, with room left for a sign.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    text.assign(buf, res.ptr);
  }
}

std::string debug_text(std::string_view text) {
  // `repaired` is empty only when `text` is valid, since the lossy form of invalid bytes holds at
  // least one U+FFFD, so the test below picks the right source.
  const std::string repaired = is_valid_utf8(text) ? std::string() : lossy_utf8(text);
  const std::string_view s = repaired.empty() ? text : std::string_view(repaired);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const char32_t cp = next_utf8_char(s, i);
    switch (cp) {
      // `i` has already moved past the character, so `continue` skips straight to the next one.
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\0': out.append("\\0"); continue;
      default: break;
    }
    const bool plain = cp < 0x80 ? (cp >= 0x20 && cp < 0x7F) : prints_as_is(cp);
    if (plain) {
      out.append(s.substr(start, i - start));
    } else {
      out.append(fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp)));
    }
  }
  out.push_back('"');
  return out;
}

namespace format {

std::string timestamp(const timespec& time) {
  tm parts{};
  if (gmtime_r(&time.tv_sec, &parts) == nullptr) return "<unknown time>";
  const long year = parts.tm_year + 1900L;
  // Years past 9999 get a "+" and no padding (12345 gives "+12345"), and shorter years are
  // zero-padded to four digits.
  const std::string year_text = year > 9999 ? fmt::format("+{}", year) : fmt::format("{:04}", year);
  // Nanoseconds are cut to microseconds: 123456789 ns gives ".123456".
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year_text, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec, time.tv_nsec / 1000);
}

std::string timestamp_now() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return "<unknown time>";
  return timestamp(now);
}

void append_fields(std::string& out, std::initializer_list<Field> fields, bool first) {
  for (const Field& field : fields) {
    // A skipped field leaves `first` unchanged, so the next field shown still gets no leading
    // space.
    if (field.name.starts_with("log.")) continue;
    if (!first) out.push_back(' ');
    first = false;
    // A "message" field is written bare, with no name, no quotes and no styling.
    if (field.name == "message") {
      out.append(field.value.text);
      continue;
    }
    append_styled(out, kItalic, field.name);
    append_styled(out, kDim, "=");
    append_value(out, field.value);
  }
}

std::string scope_segment(std::string_view name, std::initializer_list<Field> fields) {
  std::string out;
  append_styled(out, kBold, name);
  std::string inner;
  append_fields(inner, fields, true);
  // Braces are added only when at least one field remains once "log.*" fields are dropped.
  if (!inner.empty()) {
    append_styled(out, kBold, "{");
    out.append(inner);
    append_styled(out, kBold, "}");
  }
  append_styled(out, kDim, ":");
  return out;
}

std::string event_line(std::string_view time_text, Level level, std::string_view scopes, std::string_view target,
                       std::string_view message, std::initializer_list<Field> fields) {
  // The table is indexed by the Level value (Trace 0 to Error 4), and INFO and WARN are padded to
  // five columns so that messages line up.
  static constexpr std::string_view kLevels[] = {
      "\x1b[35mTRACE\x1b[0m", "\x1b[34mDEBUG\x1b[0m", "\x1b[32m INFO\x1b[0m", "\x1b[33m WARN\x1b[0m",
      "\x1b[31mERROR\x1b[0m",
  };
  std::string out;
  out.reserve(128 + scopes.size() + message.size());
  append_styled(out, kDim, time_text);
  out.push_back(' ');
  out.append(kLevels[static_cast<size_t>(level)]);
  out.push_back(' ');
  if (!scopes.empty()) {
    out.append(scopes);
    out.push_back(' ');
  }
  append_styled(out, kDim, target);
  append_styled(out, kDim, ":");
  out.push_back(' ');
  // An event without a message (an ERROR carrying only `error`) starts with its first field.
  out.append(message);
  // With no message, the first field follows the ": " directly, without an extra space.
  append_fields(out, fields, message.empty());
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Only ESC '[' through the next 'm' is removed; an ESC with no later 'm' is kept as an
    // ordinary byte.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const size_t end = text.find('m', i + 2);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace format
}  // namespace tovik::core::log
