// Reads YAML text into a node tree with libyaml's event parser. A hostile file is refused
// instead of exhausting memory or time: nesting depth and the nodes that aliases expand to are
// capped, both counted as if every alias were copied out.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "core/yaml/node.h"
#include "core/yaml/yaml_error.h"

namespace tovik::core::yaml {

struct ReadLimits {
  /// Deepest nesting of sequences and mappings accepted.
  size_t max_depth = 128;
  /// Most nodes that all aliases of a document may stand for together.
  size_t max_alias_nodes = 100'000;
};

inline constexpr std::string_view kMultipleDocumentsMessage =
    "deserializing from YAML containing more than one document is not supported";

/// Reads the one document of `text`. No document at all (empty text, only blanks and comments)
/// gives no node; a second document is an error, as is any syntax error or exceeded limit.
std::expected<std::optional<NodePtr>, YamlError> read_document(std::string_view text, ReadLimits limits = {});

}  // namespace tovik::core::yaml
