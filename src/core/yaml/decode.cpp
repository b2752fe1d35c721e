// Scalar resolution by the YAML 1.2 core schema and the typed accessors built on it.
#include "core/yaml/decode.h"

#include <charconv>

#include <fmt/format.h>

namespace tovik::core::yaml {
namespace {

// The full form of `!!str`: a plain scalar carrying this tag stays text, so `!!str 5` is not read
// as an integer.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// The empty text counts as null, so a key with nothing after the colon classifies as Null.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Empty input gives false, so a bare "0x", "0o", "+" or "-" fails the digit test instead of
// passing with zero digits.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// An integer in core-schema form: the sign (if any), the digits and their base.
struct IntForm {
  bool negative = false;
  std::string_view digits;
  int base = 10;
};

// Only decimal takes a sign: "-0x10" skips the hex branch, then "0x10" fails the decimal test, so
// it is not an integer; "+42" gives negative false, digits "42", base 10. Length is not limited
// here; decode_u64 checks the range.
std::optional<IntForm> int_form(std::string_view s) {
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return IntForm{false, s.substr(2), 16};
  if (s.starts_with("0o") && all_of(s.substr(2), is_oct)) return IntForm{false, s.substr(2), 8};
  IntForm f;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    f.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_of(s, is_dec)) return std::nullopt;
  f.digits = s;
  return f;
}

bool is_float_text(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  // This matches on `s`, not the sign-stripped `t`, because NaN takes no sign: "-.inf" is a float
  // but "-.nan" is text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // [0-9]+(\.[0-9]*)? | \.[0-9]+ , then an optional exponent.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_dec(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_dec(t[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on one side of the dot: ".5" and "5." pass, "." alone does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_dec(t[i])) ++i, ++exp_digits;
    // An "e" with no digits after it, as in "1e" or "1e+", makes the whole text a string.
    if (exp_digits == 0) return false;
  }
  // Any character left over, as in "1.5x", makes the text a string; "-1.5e3" is consumed fully and
  // is a float.
  return i == t.size();
}

}  // namespace

// Collects the frames from this one up toward the root, leaving the root frame out. It then walks
// them root-first, joining keys with '.' and appending indexes as "[i]" with no dot, so key a,
// index 1, key b gives "a[1].b".
std::string Path::to_string() const {
  std::vector<const Path*> chain;
  for (const Path* p = this; p != nullptr && p->kind_ != Kind::Root; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->kind_ == Kind::Index) {
      out += fmt::format("[{}]", p->index_);
    } else {
      if (!out.empty()) out += '.';
      out += p->key_;
    }
  }
  return out;
}

// The order of the tests matters: null comes before int, so empty plain text is Null and not a
// failed number. Tags other than `!!str` do not stop content resolution. Collections return String
// here, but describe handles them before calling this.
ScalarClass classify(const Node& node) {
  if (!node.is_scalar()) return ScalarClass::String;
  if (node.style != ScalarStyle::Plain || node.tag == kStrTag) return ScalarClass::String;
  const std::string_view s = node.text;
  if (is_null_text(s)) return ScalarClass::Null;
  if (bool_text(s)) return ScalarClass::Bool;
  if (int_form(s)) return ScalarClass::Int;
  if (is_float_text(s)) return ScalarClass::Float;
  return ScalarClass::String;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case NodeKind::Sequence:
      return "sequence";
    case NodeKind::Mapping:
      return "map";
    case NodeKind::Scalar:
      break;
  }
  switch (classify(node)) {
    case ScalarClass::Null:
      return "unit value";
    case ScalarClass::Bool:
      // Dereferencing is safe because classify returned Bool only after bool_text matched.
      return fmt::format("boolean `{}`", *bool_text(node.text) ? "true" : "false");
    case ScalarClass::Int:
      return fmt::format("integer `{}`", node.text);
    case ScalarClass::Float:
      return fmt::format("floating point `{}`", node.text);
    case ScalarClass::String:
      break;
  }
  return fmt::format("string \"{}\"", node.text);
}

YamlError error_at(const Node& node, const Path& path, std::string message) {
  return YamlError{std::move(message), path.to_string(), node.mark};
}

YamlError invalid_type(const Node& node, const Path& path, std::string_view expected) {
  return error_at(node, path, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

YamlError unknown_variant(const Node& node, const Path& path, std::string_view text,
                          std::span<const std::string_view> accepted) {
  std::string message = fmt::format("unknown variant `{}`, expected one of ", text);
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (i > 0) message += ", ";
    message += fmt::format("`{}`", accepted[i]);
  }
  return error_at(node, path, std::move(message));
}

// Quoted and plain scalars alike give their text; only sequences and mappings fail.
Decoded<std::string> decode_text(const Node& node, const Path& path) {
  if (!node.is_scalar()) return std::unexpected(invalid_type(node, path, "a string"));
  return node.text;
}

Decoded<bool> decode_bool(const Node& node, const Path& path) {
  // A quoted "true" classifies as String and is therefore a type error here.
  if (classify(node) == ScalarClass::Bool) return *bool_text(node.text);
  return std::unexpected(invalid_type(node, path, "a boolean"));
}

Decoded<uint64_t> decode_u64(const Node& node, const Path& path) {
  if (classify(node) != ScalarClass::Int) return std::unexpected(invalid_type(node, path, "u64"));
  // This cannot be empty, because classify returned Int only after int_form matched.
  const IntForm form = *int_form(node.text);
  uint64_t value = 0;
  const char* first = form.digits.data();
  const char* last = first + form.digits.size();
  // The sign was removed by int_form, so from_chars sees digits only, in the form's base; a value
  // above 2^64 - 1 sets an error code.
  auto [ptr, ec] = std::from_chars(first, last, value, form.base);
  // A minus sign is accepted only for zero: "-0" gives 0, "-1" is out of range.
  const bool out_of_range = ec != std::errc() || ptr != last || (form.negative && value != 0);
  if (out_of_range) {
    return std::unexpected(error_at(node, path, fmt::format("invalid value: integer `{}`, expected u64", node.text)));
  }
  return value;
}

Decoded<std::optional<uint64_t>> decode_optional_u64(const Node& node, const Path& path) {
  // Null is tested first, so nothing written and "~" give no value instead of a type error from
  // decode_u64.
  if (classify(node) == ScalarClass::Null) return std::optional<uint64_t>{};
  auto v = decode_u64(node, path);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<uint64_t>{*v};
}

// Each item is read with decode_text, so nothing written gives an empty list.
Decoded<std::vector<std::string>> decode_text_list(const Node& node, const Path& path) {
  return decode_list(node, path, decode_text);
}

}  // namespace tovik::core::yaml
