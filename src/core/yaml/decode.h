// Typed decoding of a node tree into records. Each accessor checks one value against the type its
// field expects and returns the value or an error in the fixed forms ("invalid type: ...,
// expected ...", "unknown variant `x`, expected one of ...", "missing field `x`", "duplicate
// field `x`"), tagged with the key path and position. Plain scalars are resolved by the YAML 1.2
// core schema: only true/True/TRUE/false/False/FALSE are booleans, never yes/no/on/off.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/yaml/node.h"
#include "core/yaml/yaml_error.h"

namespace tovik::core::yaml {

/// Where a value sits in the document, as a chain of stack frames: each level lives in the
/// caller's frame and points at its parent, so building a path allocates nothing.
class Path {
 public:
  static Path root() { return Path(); }
  Path key(std::string_view name) const { return Path(this, name, 0, Kind::Key); }
  Path index(size_t i) const { return Path(this, {}, i, Kind::Index); }
  /// "typo_detection.known_typos[1].actual"; empty at the root.
  std::string to_string() const;

 private:
  enum class Kind : uint8_t { Root, Key, Index };
  Path() = default;
  Path(const Path* parent, std::string_view key, size_t index, Kind kind)
      : parent_(parent), key_(key), index_(index), kind_(kind) {}
  const Path* parent_ = nullptr;
  std::string_view key_;
  size_t index_ = 0;
  Kind kind_ = Kind::Root;
};

template <typename T>
using Decoded = std::expected<T, YamlError>;

/// How a scalar reads under the core schema.
enum class ScalarClass : uint8_t { Null, Bool, Int, Float, String };
ScalarClass classify(const Node& node);

/// What a value is, for type errors: "sequence", "map", "unit value", "boolean `true`",
/// "integer `5`", "floating point `2.5`", "string \"yes\"".
std::string describe(const Node& node);

YamlError error_at(const Node& node, const Path& path, std::string message);
/// "invalid type: {describe(node)}, expected {expected}".
YamlError invalid_type(const Node& node, const Path& path, std::string_view expected);

/// Any scalar, as written ("2.0", "true", "~" and the empty value included).
Decoded<std::string> decode_text(const Node& node, const Path& path);
/// A plain true/True/TRUE/false/False/FALSE.
Decoded<bool> decode_bool(const Node& node, const Path& path);
/// A plain integer (decimal, 0x hex or 0o octal, optional sign) from 0 to 2^64 - 1.
Decoded<uint64_t> decode_u64(const Node& node, const Path& path);
/// A plain null (~, null, Null, NULL or nothing written) gives no value, anything else decode_u64.
Decoded<std::optional<uint64_t>> decode_optional_u64(const Node& node, const Path& path);

/// One accepted text of an enumeration and its value.
template <typename E>
struct EnumText {
  std::string_view text;
  E value;
};

/// "unknown variant `{text}`, expected one of `a`, `b`".
YamlError unknown_variant(const Node& node, const Path& path, std::string_view text,
                          std::span<const std::string_view> accepted);

/// Any scalar whose text is exactly one of `variants` (quoted or not); `expected` names the type
/// for type errors, e.g. "enum Severity".
template <typename E>
Decoded<E> decode_enum(const Node& node, const Path& path, std::span<const EnumText<E>> variants,
                       std::string_view expected) {
  if (!node.is_scalar()) return std::unexpected(invalid_type(node, path, expected));
  std::vector<std::string_view> accepted;
  for (const auto& v : variants) {
    if (v.text == node.text) return v.value;
    accepted.push_back(v.text);
  }
  return std::unexpected(unknown_variant(node, path, node.text, accepted));
}

/// A sequence, each item read by `read_item(item, item_path)`; nothing written gives the empty
/// list, any other scalar or a mapping is a type error.
template <typename ReadItem>
auto decode_list(const Node& node, const Path& path, ReadItem read_item)
    -> Decoded<std::vector<typename std::invoke_result_t<ReadItem, const Node&, const Path&>::value_type>> {
  using Item = typename std::invoke_result_t<ReadItem, const Node&, const Path&>::value_type;
  std::vector<Item> out;
  if (node.is_empty_value()) return out;
  if (!node.is_sequence()) return std::unexpected(invalid_type(node, path, "a sequence"));
  out.reserve(node.items.size());
  for (size_t i = 0; i < node.items.size(); ++i) {
    const Path item_path = path.index(i);
    auto item = read_item(*node.items[i], item_path);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

/// A list of texts.
Decoded<std::vector<std::string>> decode_text_list(const Node& node, const Path& path);

/// One field of a record: its key, whether the file must give it, and how its value is stored.
template <typename Record>
struct FieldSpec {
  std::string_view name;
  bool required = false;
  Decoded<void> (*read)(Record& record, const Node& value, const Path& path) = nullptr;
};

/// A `FieldSpec::read` that decodes the value with `Decode` and stores it into `Member`, passing
/// decoding errors on.
template <auto Member, auto Decode, typename Record>
Decoded<void> store(Record& record, const Node& node, const Path& path) {
  auto value = Decode(node, path);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*Member = std::move(*value);
  return {};
}

/// Reads a mapping into `record`, which arrives holding every field's missing-key value. Keys
/// are matched exactly in document order; unknown keys (and keys that are not scalars) are
/// skipped with their values; a field given twice is "duplicate field `x`"; after the last key
/// the first required field not given, in declared order, is "missing field `x`". Nothing
/// written counts as a mapping with no keys; any other non-mapping is a type error naming
/// `expected`, e.g. "struct Policy".
template <typename Record>
Decoded<Record> decode_struct(const Node& node, const Path& path, std::string_view expected,
                              std::span<const FieldSpec<Record>> fields, Record record) {
  if (!node.is_mapping() && !node.is_empty_value()) return std::unexpected(invalid_type(node, path, expected));
  std::vector<bool> seen(fields.size(), false);
  for (const MappingEntry& entry : node.entries) {
    if (!entry.key->is_scalar()) continue;
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].name != entry.key->text) continue;
      if (seen[f]) {
        return std::unexpected(error_at(*entry.key, path, "duplicate field `" + std::string(fields[f].name) + "`"));
      }
      seen[f] = true;
      const Path field_path = path.key(fields[f].name);
      if (auto r = fields[f].read(record, *entry.value, field_path); !r) return std::unexpected(std::move(r.error()));
      break;
    }
  }
  for (size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !seen[f]) {
      return std::unexpected(error_at(node, path, "missing field `" + std::string(fields[f].name) + "`"));
    }
  }
  return record;
}

}  // namespace tovik::core::yaml
