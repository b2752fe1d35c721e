// Message templates of AtlasError.
#include "core/atlas_error.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tovik::core {
namespace {

using namespace atlas_errors;

// Render is the visitor that std::visit applies to AtlasError's variant. It has one call operator
// per alternative, and each fills that alternative's fixed template. An alternative added to
// AtlasError::Variant without a matching operator here makes the std::visit call fail to compile.
struct Render {
  std::string operator()(const WalkError& e) const {
    // The walker's own message follows the colon, e.g. a WalkError with message "x: Permission
    // denied" renders as "Failed to walk directory '<root>': x: Permission denied".
    return fmt::format("Failed to walk directory '{}': {}", path_text(e.path), e.message);
  }
  std::string operator()(const ParseError& e) const {
    return fmt::format("Failed to parse Python file '{}': {}", path_text(e.path), e.message);
  }
  std::string operator()(const InvalidSyntax& e) const {
    return fmt::format("Syntax error in '{}' at line {}: {}", path_text(e.path), e.line, e.message);
  }
  std::string operator()(const Database& e) const {
    return fmt::format("Database error in {}: {}", e.operation, e.message);
  }
  std::string operator()(const SchemaMigration& e) const {
    // The "v" is part of the template, so from 3 and to 4 render as "from v3 to v4".
    return fmt::format("Schema migration failed from v{} to v{}: {}", e.from, e.to, e.message);
  }
  std::string operator()(const FileNotFound& e) const { return fmt::format("File not found: {}", path_text(e.path)); }
  std::string operator()(const FileTooLarge& e) const {
    // Both numbers are byte counts, e.g. "(1200000 > 1000000 bytes)" for a file over the walker's
    // default limit.
    return fmt::format("File '{}' exceeds maximum size ({} > {} bytes)", path_text(e.path), e.size, e.max);
  }
  std::string operator()(const InvalidEncoding& e) const {
    return fmt::format("File '{}' has invalid encoding: {}", path_text(e.path), e.message);
  }
  std::string operator()(const ProjectRootNotFound& e) const {
    return fmt::format("Could not detect project root from '{}'", path_text(e.path));
  }
  std::string operator()(const Io& e) const { return fmt::format("I/O error: {}", e.error.to_string()); }
  std::string operator()(const AtlasUnavailable& e) const {
    // Only `reason` appears in the text; `recoverable` never shows.
    return fmt::format("Vurav unavailable: {}. The index cannot be guaranteed valid.", e.reason);
  }
  std::string operator()(const IndexStale& e) const { return fmt::format("Vurav index is stale: {}", e.reason); }
  std::string operator()(const SchemaVersionMismatch& e) const {
    return fmt::format("Schema version {} is incompatible (expected {})", e.found, e.expected);
  }
  std::string operator()(const AnalysisConfig& e) const {
    return fmt::format("Analysis config error in '{}': {}", path_text(e.path), e.message);
  }
};

}  // namespace

// Runs the one operator of Render that matches the held alternative.
std::string AtlasError::to_string() const { return std::visit(Render{}, value); }

}  // namespace tovik::core
