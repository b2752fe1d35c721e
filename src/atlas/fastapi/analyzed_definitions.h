// The definitions the FastAPI analyses work on: every definition of every allowed Python file of
// the project, parsed afresh for one analysis call and tagged with its file's relative and module
// paths. Both file-based FastAPI analyses (scaling findings, router topology) collect them here,
// with the same walk, access check and parser a scan uses; only their log texts differ.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/parser/definition.h"
#include "core/atlas_error.h"
#include "core/config.h"

namespace tovik::atlas::fastapi {

/// One parsed definition as the FastAPI analyses see it.
struct AnalyzedDefinition {
  /// The parser's record, unchanged.
  parser::Definition definition;
  /// Path of the definition's file relative to the project root with "/" between components
  /// ("app/api/users.py"); the whole path when the file lies outside the root; bytes that are not
  /// UTF-8 replaced by U+FFFD.
  std::string file_path;
  /// `file_path` without its trailing ".py" endings, every "/" and "\" made "."
  /// ("app.api.users"); empty for a file named just ".py". The same text the scan stores.
  std::string module_path;
};

/// The name a finding identifies a definition by, the same text the index stores and the call
/// edges use: module path, the enclosing classes of a method or nested class, then the name,
/// joined by "."; without a module path the enclosing classes and the name alone
/// ("app.repo.Repo.create_user", "main" for a function in "/.py").
std::string qualified_name(const AnalyzedDefinition& analyzed);

/// The log messages of one analysis: which analysis skipped or failed to parse a file.
struct CollectMessages {
  /// DEBUG, field `file`: a file the access check denies, e.g. "Skipping file denied by security
  /// configuration during FastAPI scaling analysis".
  std::string_view skipped_denied;
  /// WARN, fields `file` and `error`: a file that could not be read or parsed, e.g. "Failed to
  /// parse file during FastAPI scaling analysis".
  std::string_view parse_failed;
};

/// Creates a fresh parser (its error ends the call), walks the project's Python files exactly as
/// a scan does (ignore filter from `config.atlas.ignore_patterns`, `max_file_size`,
/// `parallel_workers`, no links, no hidden entries; a walk error ends the call), puts every file
/// through the access check of `config.security` before any is parsed (a denied file: the
/// `skipped_denied` event, nothing else), then parses each allowed file in walk order. A file that
/// does not parse gives the `parse_failed` event and is skipped; an interruption (Ctrl-C raised in
/// the interpreter) ends the call with its error so the caller can let it through. Result: the
/// definitions of each parsed file in the parser's order, files in walk order. Log events have
/// the target `tovik_atlas`; the caller opens its own log scope around the call.
std::expected<std::vector<AnalyzedDefinition>, core::AtlasError> collect_analyzed_definitions(
    const std::filesystem::path& project_root, const core::ProjectConfig& config, const CollectMessages& messages);

}  // namespace tovik::atlas::fastapi
