// ImportEdge: one import occurrence, one row of the `imports` table (keyed by source file, target
// file, imported name and line). ImportType says which form of import statement produced it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::atlas {

enum class ImportType : uint8_t {
  Module = 0,
  From = 1,
  Wildcard = 2,
  Relative = 3,
};

/// The stored text: "module", "from", "wildcard" or "relative".
std::string_view import_type_text(ImportType type);

struct ImportEdge {
  /// The importing file, relative to the project root, e.g. "app/main.py".
  std::string source_file;
  /// The imported file, e.g. "app/models.py" (or "requests.py" for a module outside the project).
  std::string target_file;
  /// The full dotted name imported, e.g. "app.models.User".
  std::string import_name;
  ImportType import_type = ImportType::Module;
  /// Line of the import statement.
  int64_t line_number = 0;
  /// The name after "as", when present.
  std::optional<std::string> alias;
  /// True for "from x import *".
  bool is_wildcard = false;

  bool operator==(const ImportEdge&) const = default;
};

}  // namespace tovik::atlas
