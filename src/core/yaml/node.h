// The node tree a YAML document is read into: scalars keep their text exactly as written and
// whether they were plain, so typed decoding can tell an empty value from "~" and a quoted
// "true" from a boolean. Nodes are shared and immutable, so an alias costs one pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/yaml/yaml_error.h"

namespace tovik::core::yaml {

enum class NodeKind : uint8_t { Scalar, Sequence, Mapping };

/// Plain scalars are resolved by content (null, boolean, number, text); every quoted or block
/// scalar is text.
enum class ScalarStyle : uint8_t { Plain, Quoted };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct MappingEntry {
  NodePtr key;
  NodePtr value;
};

struct Node {
  NodeKind kind = NodeKind::Scalar;
  /// Scalar text as written, escapes resolved; empty for collections.
  std::string text;
  ScalarStyle style = ScalarStyle::Plain;
  /// The explicit tag in full form ("tag:yaml.org,2002:str" for `!!str`); empty when untagged.
  std::string tag;
  /// Where the node starts.
  Mark mark;
  /// Sequence items in document order.
  std::vector<NodePtr> items;
  /// Mapping entries in document order; keys may repeat (decoders decide what that means).
  std::vector<MappingEntry> entries;
  /// Number of nodes in this subtree with every alias expanded.
  size_t expanded_size = 1;
  /// Levels of collections in this subtree with every alias expanded (0 for a scalar).
  size_t height = 0;

  bool is_scalar() const { return kind == NodeKind::Scalar; }
  bool is_sequence() const { return kind == NodeKind::Sequence; }
  bool is_mapping() const { return kind == NodeKind::Mapping; }
  /// A plain, untagged scalar: resolved by its content.
  bool is_plain() const { return kind == NodeKind::Scalar && style == ScalarStyle::Plain && tag.empty(); }
  /// Nothing written at all (a key with nothing after the colon), as opposed to "~" or "null".
  bool is_empty_value() const { return is_plain() && text.empty(); }
};

}  // namespace tovik::core::yaml
