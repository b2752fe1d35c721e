// Turns the parse result of one Python file into the artifacts the index stores for it, and
// derives the per-file keys every stored record of that file shares: its relative path text
// ("app/api/users.py"), its dotted module path ("app.api.users") and its feature.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/parser/parse_result.h"

namespace tovik::atlas {

/// The keys that join a file's artifacts, import edges and call edges.
struct FileKeys {
  /// Path below the project root, "/" between components, ".py" kept: "app/api/users.py".
  std::string relative_path;
  /// `relative_path` without its trailing ".py" endings, dotted: "app.api.users".
  std::string module_path;
};

/// Every "/" and "\" of `text` replaced by "."; nothing else changes ("a//b" gives "a..b").
std::string to_module_path(std::string_view text);

/// The keys of `file` below `root`; a file outside the root keeps its whole path as text.
FileKeys file_keys(const std::filesystem::path& root, const std::filesystem::path& file);

/// The feature of a file: the component after the first "features" that has one, else the second
/// component below a top-level "app" or "src" unless it is a shared-code folder; else none.
std::optional<std::string> feature_of(std::string_view relative_path);

/// One artifact per definition of `result`, in order; never fails.
std::vector<Artifact> build_artifacts(const std::filesystem::path& root, parser::ParseResult&& result,
                                      const std::filesystem::path& file);

/// The same with the file's keys already computed (the scan has them from its module map).
std::vector<Artifact> build_artifacts(const FileKeys& keys, parser::ParseResult&& result,
                                      const std::filesystem::path& file);

}  // namespace tovik::atlas
