// Typed decoding: core-schema scalar rules, enumerations, lists and records with their fixed
// error forms and key paths.
#include "core/yaml/decode.h"

#include <gtest/gtest.h>

#include <array>

#include "core/yaml/reader.h"

namespace tovik::core::yaml {
namespace {

/// The value of key "v" in a one-key document, so a value can be written as it would stand in a file.
NodePtr value_of(std::string_view yaml_value) {
  // The value becomes the one key's value of a mapping, so value_of("") is a key with nothing
  // written after it.
  auto doc = read_document("v: " + std::string(yaml_value) + "\n");
  // The read result is checked both for a failed read and for a document with no node, before its
  // first entry is taken.
  EXPECT_TRUE(doc && doc->has_value()) << yaml_value;
  return (**doc)->entries.at(0).value;
}

TEST(YamlDecode, BooleansFollowTheCoreSchemaOnly) {
  struct Case {
    std::string_view text;
    std::optional<bool> value;
  };
  const Case cases[] = {
      {"true", true},      {"True", true},     {"TRUE", true},      {"false", false},
      {"False", false},    {"FALSE", false},   {"yes", {}},         {"on", {}},
      {"'true'", {}},      {"", {}},           {"~", {}},           {"tRUE", {}},
      {"! true", {}},
  };
  for (const Case& c : cases) {
    auto r = decode_bool(*value_of(c.text), Path::root());
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().message.starts_with("invalid type: ")) << r.error().message;
      EXPECT_TRUE(r.error().message.ends_with(", expected a boolean")) << r.error().message;
    }
  }
  // A quoted scalar is reported as a string by its content, so 'true' shows as "true".
  EXPECT_EQ(decode_bool(*value_of("yes"), Path::root()).error().message,
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(decode_bool(*value_of("'true'"), Path::root()).error().message,
            "invalid type: string \"true\", expected a boolean");
}

// A sign and the 0x and 0o prefixes are accepted (0x1F is 31, 0o17 is 15); an integer that is
// negative or past 2^64 - 1 is an invalid value shown in backticks, while any other kind of node
// is an invalid type.
TEST(YamlDecode, UnsignedIntegers) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
    std::string_view error;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"300", 300, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", {}, "invalid value: integer `18446744073709551616`, expected u64"},
      {"-1", {}, "invalid value: integer `-1`, expected u64"},
      {"'5'", {}, "invalid type: string \"5\", expected u64"},
      {"2.5", {}, "invalid type: floating point `2.5`, expected u64"},
      {"", {}, "invalid type: unit value, expected u64"},
      {"[1]", {}, "invalid type: sequence, expected u64"},
  };
  for (const Case& c : cases) {
    // Each error carries the path passed in, here root.key("n"), printed as "n".
    auto r = decode_u64(*value_of(c.text), Path::root().key("n"));
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
      EXPECT_EQ(r.error().path, "n");
    }
  }
}

// Nothing written, ~ and three spellings of null each give an empty optional rather than an error.
TEST(YamlDecode, OptionalIntegerTakesEveryNullSpelling) {
  for (std::string_view null_text : {"", "~", "null", "Null", "NULL"}) {
    auto r = decode_optional_u64(*value_of(null_text), Path::root());
    ASSERT_TRUE(r.has_value()) << null_text;
    EXPECT_FALSE(r->has_value()) << null_text;
  }
  EXPECT_EQ(decode_optional_u64(*value_of("12"), Path::root()).value(), 12u);
  // The outer result has no value: a negative number is still an error, not an absent one.
  EXPECT_FALSE(decode_optional_u64(*value_of("-1"), Path::root()).has_value());
}

// decode_text keeps any scalar as written, so numbers, booleans, ~ and null stay text and only the
// quotes go; a map is refused.
TEST(YamlDecode, TextIsAnyScalarAsWritten) {
  for (std::string_view text : {"2.0", "true", "~", "null", "'quoted'", ""}) {
    auto r = decode_text(*value_of(text), Path::root());
    ASSERT_TRUE(r.has_value()) << text;
    const std::string_view expected = text == "'quoted'" ? "quoted" : text;
    EXPECT_EQ(*r, expected);
  }
  EXPECT_EQ(decode_text(*value_of("{a: 1}"), Path::root()).error().message,
            "invalid type: map, expected a string");
}

enum class Color { Red, DarkBlue };
// Each entry pairs the exact spelling expected in a file with its value; the two spellings differ
// in case and style.
constexpr std::array<EnumText<Color>, 2> kColors{{{"Red", Color::Red}, {"dark_blue", Color::DarkBlue}}};

// A quoted "Red" matches after unquoting, while "red" fails on case; the message lists every
// allowed spelling in table order, and a non-scalar names the type text passed in.
TEST(YamlDecode, EnumerationsMatchExactText) {
  EXPECT_EQ(decode_enum<Color>(*value_of("dark_blue"), Path::root(), kColors, "enum Color").value(), Color::DarkBlue);
  EXPECT_EQ(decode_enum<Color>(*value_of("\"Red\""), Path::root(), kColors, "enum Color").value(), Color::Red);
  EXPECT_EQ(decode_enum<Color>(*value_of("red"), Path::root(), kColors, "enum Color").error().message,
            "unknown variant `red`, expected one of `Red`, `dark_blue`");
  EXPECT_EQ(decode_enum<Color>(*value_of(""), Path::root(), kColors, "enum Color").error().message,
            "unknown variant ``, expected one of `Red`, `dark_blue`");
  EXPECT_EQ(decode_enum<Color>(*value_of("[Red]"), Path::root(), kColors, "enum Color").error().message,
            "invalid type: sequence, expected enum Color");
}

// Nothing written gives an empty list, but ~ and null are unit values and refused; a bad item's
// error path adds its index, as names[1].
TEST(YamlDecode, ListsAcceptSequencesAndNothingWritten) {
  EXPECT_EQ(decode_text_list(*value_of("[a, 'b', '']"), Path::root()).value(),
            (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(decode_text_list(*value_of(""), Path::root()).value().empty());
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"~", "invalid type: unit value, expected a sequence"},
      {"null", "invalid type: unit value, expected a sequence"},
      {"word", "invalid type: string \"word\", expected a sequence"},
      {"{a: b}", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text_list(*value_of(c.text), Path::root()).error().message, c.error) << c.text;
  }
  auto bad_item = decode_text_list(*value_of("[a, [b]]"), Path::root().key("names"));
  ASSERT_FALSE(bad_item.has_value());
  EXPECT_EQ(bad_item.error().path, "names[1]");
}

// Two fields are required and two optional; the defaults given here, strict true and no tags, are
// those of the Rule{} passed to decode_struct.
struct Rule {
  std::string pattern;
  std::string reason;
  bool strict = true;
  std::vector<std::string> tags;
};

// Each spec gives a key, whether it must be present, and a setter that decodes the node at the
// field's path into the record, handing any error back unchanged.
constexpr std::array<FieldSpec<Rule>, 4> kRuleFields{{
    {"pattern", true,
     [](Rule& r, const Node& n, const Path& p) -> Decoded<void> {
       auto v = decode_text(n, p);
       if (!v) return std::unexpected(v.error());
       r.pattern = *v;
       return {};
     }},
    {"reason", true,
     [](Rule& r, const Node& n, const Path& p) -> Decoded<void> {
       auto v = decode_text(n, p);
       if (!v) return std::unexpected(v.error());
       r.reason = *v;
       return {};
     }},
    {"strict", false,
     [](Rule& r, const Node& n, const Path& p) -> Decoded<void> {
       auto v = decode_bool(n, p);
       if (!v) return std::unexpected(v.error());
       r.strict = *v;
       return {};
     }},
    {"tags", false,
     [](Rule& r, const Node& n, const Path& p) -> Decoded<void> {
       auto v = decode_text_list(n, p);
       if (!v) return std::unexpected(v.error());
       r.tags = *v;
       return {};
     }},
}};

// Decodes one document as the first rule under rules, so every error path begins rules[0]; a read
// failure is returned as it is.
Decoded<Rule> decode_rule(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(doc.error());
  const Node empty;
  // A document with nothing written is decoded as a default Node, which gives missing-field errors
  // rather than an invalid type.
  const Node& node = doc->has_value() ? ***doc : empty;
  return decode_struct<Rule>(node, Path::root().key("rules").index(0), "struct Rule", kRuleFields, Rule{});
}

TEST(YamlDecode, RecordsTakeKnownKeysAndDefaults) {
  // Unknown keys are skipped even with nested values, and keys may come in any order.
  auto r = decode_rule("reason: r\nextra: {deep: [1, 2]}\npattern: p\n");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->pattern, "p");
  EXPECT_EQ(r->reason, "r");
  EXPECT_TRUE(r->strict);
  EXPECT_TRUE(r->tags.empty());

  auto full = decode_rule("pattern: p\nreason: r\nstrict: false\ntags: [a]\n");
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->strict);
  EXPECT_EQ(full->tags, std::vector<std::string>{"a"});
}

TEST(YamlDecode, RecordErrorsUseTheFixedForms) {
  struct Case {
    std::string_view name, text, error;
  };
  // Missing fields are reported in declared order at the mapping's start, a duplicate at its
  // second occurrence; a field value's error carries rules[0].strict and the value's own place,
  // column 9 after the eight characters "strict: ", and an error in a first occurrence is reported
  // before a later duplicate.
  const Case cases[] = {
      {"first missing in declared order", "strict: true\n", "rules[0]: missing field `pattern` at line 1 column 1"},
      {"second missing", "pattern: p\n", "rules[0]: missing field `reason` at line 1 column 1"},
      {"duplicate field", "pattern: p\nreason: r\npattern: q\n", "rules[0]: duplicate field `pattern` at line 3 column 1"},
      {"nothing written has no keys", "---\n", "rules[0]: missing field `pattern` at line 2 column 1"},
      {"not a mapping", "[a, b]\n", "rules[0]: invalid type: sequence, expected struct Rule at line 1 column 1"},
      {"tilde is not nothing", "~\n", "rules[0]: invalid type: unit value, expected struct Rule at line 1 column 1"},
      {"field value error carries its path", "pattern: p\nreason: r\nstrict: yes\n",
       "rules[0].strict: invalid type: string \"yes\", expected a boolean at line 3 column 9"},
      {"error before a later duplicate wins", "strict: 1\nstrict: true\n",
       "rules[0].strict: invalid type: integer `1`, expected a boolean at line 1 column 9"},
  };
  for (const Case& c : cases) {
    auto r = decode_rule(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

// Only declared fields are checked for duplicates, so a repeated unknown key is accepted.
TEST(YamlDecode, RepeatedUnknownKeysAreNotDuplicates) {
  EXPECT_TRUE(decode_rule("pattern: p\nreason: r\nnote: a\nnote: b\n").has_value());
}

}  // namespace
}  // namespace tovik::core::yaml
