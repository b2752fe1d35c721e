// Walking and parsing the project for the FastAPI analyses.
#include "atlas/fastapi/analyzed_definitions.h"

#include <utility>

#include "atlas/scan/artifact_builder.h"
#include "atlas/parser/parser.h"
#include "atlas/walk/checked_open.h"
#include "atlas/walk/access_check.h"
#include "atlas/walk/walker.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas::fastapi {

namespace {
// Log target of every event emitted here, shared by both analyses, so a filter on it catches skip
// and parse-failure events alike.
constexpr std::string_view kTarget = "tovik_atlas";
}  // namespace

// Joins the non-empty parts with a dot and never puts a dot in front: an empty module path, class
// path "Outer.Inner" and name "run" give "Outer.Inner.run".
std::string qualified_name(const AnalyzedDefinition& analyzed) {
  const parser::Definition& def = analyzed.definition;
  std::string out;
  // The extra 2 covers the at most two dots joined in.
  out.reserve(analyzed.module_path.size() + def.class_path.size() + def.name.size() + 2);
  out.append(analyzed.module_path);
  if (!def.class_path.empty()) {
    if (!out.empty()) out.push_back('.');
    out.append(def.class_path);
  }
  if (!out.empty()) out.push_back('.');
  out.append(def.name);
  return out;
}

std::expected<std::vector<AnalyzedDefinition>, core::AtlasError> collect_analyzed_definitions(
    const std::filesystem::path& project_root, const core::ProjectConfig& config, const CollectMessages& messages) {
  using core::log::display;
  using core::log::Level;

  auto parser = parser::PythonAstParser::create();
  if (!parser) return std::unexpected(std::move(parser.error()));

  auto walked = walk::find_project_python_files(project_root, config.atlas);
  if (!walked) return std::unexpected(std::move(walked.error()));

  // Every file is judged before any is parsed.
  std::vector<std::filesystem::path> allowed;
  allowed.reserve(walked->size());
  // Only allowed paths are moved out of the walk result, which is not read again; a denied path
  // stays in place for its log event.
  for (std::filesystem::path& path : *walked) {
    if (walk::is_file_allowed(project_root, config.security, path)) {
      allowed.push_back(std::move(path));
    } else {
      TOVIK_EVENT(Level::Debug, kTarget, messages.skipped_denied, {"file", display(core::path_text(path))});
    }
  }

  std::vector<AnalyzedDefinition> out;
  walk::CheckedOpener opener(project_root, config.security);
  for (const std::filesystem::path& path : allowed) {
    // Read from the descriptor the access check judged, not by name a second time.
    auto parsed = parser->parse_source(path, walk::read_checked_utf8(opener, path));
    if (!parsed) {
      // An interruption drops every definition collected so far, while any other error loses only
      // this file.
      if (parser::is_interruption(parsed.error())) return std::unexpected(std::move(parsed.error()));
      TOVIK_EVENT(Level::Warn, kTarget, messages.parse_failed, {"file", display(core::path_text(path))},
                  {"error", display(parsed.error().to_string())});
      continue;
    }
    // Computed once per file and copied into each of its definitions, so all definitions of one
    // file carry identical path texts.
    FileKeys keys = file_keys(project_root, path);
    for (parser::Definition& def : parsed->definitions) {
      // Moving the definition out leaves `parsed` hollow, which is harmless because it is dropped
      // at the end of this iteration.
      out.push_back(AnalyzedDefinition{std::move(def), keys.relative_path, keys.module_path});
    }
  }
  return out;
}

}  // namespace tovik::atlas::fastapi
