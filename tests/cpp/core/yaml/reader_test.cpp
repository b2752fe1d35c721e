// Reading YAML text into the node tree: documents, scalar styles, aliases, and the limits that
// keep a hostile file from exhausting memory.
#include "core/yaml/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace tovik::core::yaml {
namespace {

// Returns nullptr both when reading fails and when the text holds no document, so callers must
// check the pointer before use. On failure it also records a non-fatal test failure that carries
// the error text.
NodePtr read_ok(std::string_view text) {
  auto doc = read_document(text);
  // The error text is built only when the read failed, because error() is read only in that case.
  // The check is non-fatal, so the helper still goes on to return nullptr.
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().to_string());
  if (!doc || !doc->has_value()) return nullptr;
  return **doc;
}

// Empty, blank and comment-only texts all read successfully: the outer result holds a value, but
// no node is produced inside it.
TEST(YamlReader, TextWithoutDocumentGivesNoNode) {
  for (std::string_view text : {"", "   \n\n", "# only a comment\n  # another\n"}) {
    auto doc = read_document(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_FALSE(doc->has_value()) << text;
  }
}

// The "---" line starts a second document. The whole text is refused rather than the first
// document being kept.
TEST(YamlReader, SecondDocumentIsRefused) {
  auto doc = read_document("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, kMultipleDocumentsMessage);
}

// An explicit document marker with no content yields a node flagged as an empty value, unlike text
// with no document at all, which yields no node.
TEST(YamlReader, ExplicitEmptyDocumentIsAnEmptyValue) {
  NodePtr root = read_ok("---\n");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->is_empty_value());
}

// The reader records styles but does not resolve values. "~" stays the plain text "~" and is not
// an empty value, while a key with nothing after it gives plain empty text that is flagged empty.
// The block literal keeps its final newline, so its text is "a\nb\n".
TEST(YamlReader, ScalarsKeepTextStyleAndTag) {
  NodePtr root = read_ok(
      "plain: 2.0\nquoted: 'true'\nempty:\ntilde: ~\nblock: |\n  a\n  b\ntagged: !!str 5\nbang: ! true\nbang_empty: !\n");
  ASSERT_TRUE(root && root->is_mapping());
  ASSERT_EQ(root->entries.size(), 8u);
  struct Expect {
    std::string_view key, text;
    bool plain;
    bool empty_value;
  };
  const Expect expected[] = {
      {"plain", "2.0", true, false}, {"quoted", "true", false, false}, {"empty", "", true, true},
      {"tilde", "~", true, false},   {"block", "a\nb\n", false, false}, {"tagged", "5", false, false},
      // The non-specific tag makes text of what follows, as quotes would.
      {"bang", "true", false, false}, {"bang_empty", "", false, false},
  };
  // Entries come out in file order, so index i of the mapping lines up with expected[i].
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& [key, value] = root->entries[i];
    EXPECT_EQ(key->text, expected[i].key);
    EXPECT_EQ(value->text, expected[i].text) << expected[i].key;
    EXPECT_EQ(value->is_plain(), expected[i].plain) << expected[i].key;
    EXPECT_EQ(value->is_empty_value(), expected[i].empty_value) << expected[i].key;
  }
  // The "!!str" shorthand is stored expanded to the full tag form.
  EXPECT_EQ(root->entries[5].value->tag, "tag:yaml.org,2002:str");
}

TEST(YamlReader, KeepsRepeatedKeysAndPositions) {
  NodePtr root = read_ok("mode: a\nlist:\n  - x\n  - y\nmode: b\n");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->entries.size(), 3u);
  EXPECT_EQ(root->entries[2].key->text, "mode");
  EXPECT_EQ(root->entries[2].key->mark.line, 5u);
  const Node& list = *root->entries[1].value;
  ASSERT_TRUE(list.is_sequence());
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[1]->text, "y");
  EXPECT_EQ(list.items[1]->mark.line, 4u);
  EXPECT_EQ(list.items[1]->mark.column, 5u);
}

// expanded_size counts the alias as if its node were copied. The root counts 1, and each entry
// counts its key (1) plus a sequence of 3 nodes. That gives 1 + 2 * (1 + 3) = 9.
TEST(YamlReader, AliasSharesTheAnchoredNode) {
  NodePtr root = read_ok("base: &b [x, y]\ncopy: *b\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->entries[0].value.get(), root->entries[1].value.get());
  EXPECT_EQ(root->expanded_size, 1u + 2 * (1 + 3));
}

// Messages are matched by substring, since they may carry more text. Every error must also carry a
// position.
TEST(YamlReader, ErrorsCarryMessageAndPosition) {
  struct Case {
    std::string_view name, text, message_part;
  };
  const Case cases[] = {
      {"syntax", "a: [1, 2\nb: 3\n", "while parsing a flow sequence"},
      {"unknown anchor", "a: *missing\n", "unknown anchor `missing`"},
      {"alias inside its own node", "a: &x [1, *x]\n", "unknown anchor `x`"},
      {"tab indentation", "a:\n\t- b\n", "found character that cannot start any token"},
  };
  for (const Case& c : cases) {
    auto doc = read_document(c.text);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_NE(doc.error().message.find(c.message_part), std::string::npos) << c.name << ": " << doc.error().message;
    EXPECT_TRUE(doc.error().mark.has_value()) << c.name;
  }
}

// The default depth limit is 128: 128 nested brackets are accepted, while 200 are refused with a
// fixed message.
TEST(YamlReader, DeepNestingIsRefused) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto doc = read_document(deep);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "nesting deeper than 128 levels");

  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(read_document(ok).has_value());
}

// Each bracket in the text nests only once. Through the aliases, though, l5 holds six sequences
// one inside another under the root mapping. That fits a depth limit of 8 but not a limit of 4.
TEST(YamlReader, AliasesCannotDeepenPastTheLimit) {
  // Each level nests the previous anchor one step deeper: depth grows through aliases only.
  std::string text = "l0: &a0 [x]\n";
  // Each number is named first: g++ 12 warns falsely (-Wrestrict) on a literal + a temporary string.
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i), previous = std::to_string(i - 1);
    text += "l" + n + ": &a" + n + " [*a" + previous + "]\n";
  }
  EXPECT_TRUE(read_document(text, ReadLimits{.max_depth = 8}).has_value());
  auto doc = read_document(text, ReadLimits{.max_depth = 4});
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "nesting deeper than 4 levels");
}

// Each level holds ten aliases of the one before, so a9 alone stands for 10^10 copies of "x". The
// expansion budget stops the read long before that.
TEST(YamlReader, AliasExpansionBombIsRefused) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string n = std::to_string(i), previous = std::to_string(i - 1);
    const std::string prev = "*a" + previous;
    text += "a" + n + ": &a" + n + " [" + prev;
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  auto doc = read_document(text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "aliases expand to more than 100000 nodes");

  // A handful of aliases of a small node stays well within the budget.
  EXPECT_TRUE(read_document("d: &d {k: v}\ne: [*d, *d, *d]\n").has_value());
}

// to_string writes "path: message at line L column C". With an empty path and no mark, only the
// message is left.
TEST(YamlReader, ErrorTextShowsPathMessageAndPosition) {
  EXPECT_EQ((YamlError{"missing field `reason`", "blocked_patterns[0]", Mark{3, 5}}).to_string(),
            "blocked_patterns[0]: missing field `reason` at line 3 column 5");
  EXPECT_EQ((YamlError{"boom", "", std::nullopt}).to_string(), "boom");
}

}  // namespace
}  // namespace tovik::core::yaml
