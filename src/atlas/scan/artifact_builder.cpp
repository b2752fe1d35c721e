// Artifact builder: kind from the decorator tags first, then from the definition itself; methods
// and nested classes are qualified by their enclosing classes so that two methods of one name in
// one module keep separate rows, and so that the name matches the caller name of call edges.
#include "atlas/scan/artifact_builder.h"

#include <array>
#include <unordered_set>
#include <utility>

#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {

namespace {

using core::log::Level;
constexpr std::string_view kTarget = "tovik_atlas::artifact";

// Tags that decide the kind, in the order they are tried against each tag.
constexpr std::array<std::pair<std::string_view, ArtifactKind>, 7> kKindTags = {{
    {"http_get", ArtifactKind::Endpoint},
    {"http_put", ArtifactKind::Endpoint},
    {"http_post", ArtifactKind::Endpoint},
    {"http_delete", ArtifactKind::Endpoint},
    {"fastapi_route", ArtifactKind::Endpoint},
    {"contract", ArtifactKind::Contract},
    {"pydantic_model", ArtifactKind::Model},
}};

// Second components below app/ or src/ that hold shared code rather than a feature.
constexpr std::array<std::string_view, 6> kNotFeatures = {"lib", "core", "tests", "utils", "common", "__pycache__"};

// Tags win over the definition's own kind: the first tag, in the definition's tag order, found in
// kKindTags decides. A method tagged http_get becomes an Endpoint, and a class tagged
// pydantic_model becomes a Model.
ArtifactKind kind_of(const parser::Definition& def) {
  for (const std::string& tag : def.tags) {
    for (const auto& [name, kind] : kKindTags) {
      if (tag == name) return kind;
    }
  }
  switch (def.kind) {
    case parser::DefinitionKind::Class: return ArtifactKind::Class;
    case parser::DefinitionKind::Method: return ArtifactKind::Method;
    case parser::DefinitionKind::Constant: return ArtifactKind::Constant;
    case parser::DefinitionKind::Function: break;
  }
  // Only plain functions reach here, and their async flag picks between the two function kinds.
  return def.is_async ? ArtifactKind::AsyncFunction : ArtifactKind::Function;
}

// Returns the text after the first tag that starts with "http_", with its case unchanged;
// "http_get" gives "get".
std::optional<std::string> http_method_of(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    if (tag.starts_with("http_")) return tag.substr(5);
  }
  return std::nullopt;
}

Artifact artifact_of(const FileKeys& keys, const std::optional<std::string>& feature, parser::Definition&& def) {
  Artifact a;
  a.kind = kind_of(def);
  // The qualified name is module.class_path.name. For example, "app.services", "UserService" and
  // "create" give "app.services.UserService.create". A top-level definition has an empty
  // class_path and skips the middle part.
  a.qualified_name = keys.module_path;
  a.qualified_name.push_back('.');
  if (!def.class_path.empty()) {
    a.qualified_name.append(def.class_path);
    a.qualified_name.push_back('.');
  }
  a.qualified_name.append(def.name);
  // The name is moved out only after it has been appended above. Moving it earlier would leave the
  // qualified name without its last part.
  a.symbol_name = std::move(def.name);
  a.file_path = keys.relative_path;
  a.module_path = keys.module_path;
  a.signature = std::move(def.signature);
  a.docstring = std::move(def.docstring);
  a.feature = feature;
  // Reads def.tags before the next line moves them into the artifact.
  a.http_method = http_method_of(def.tags);
  a.tags = std::move(def.tags);
  a.route_path = std::move(def.route_path);
  a.router_prefix = std::move(def.router_prefix);
  // These sets hold views into the parameters' dependency strings. def.parameters is never moved,
  // so the views stay valid through the loop.
  std::unordered_set<std::string_view> direct_seen;
  std::unordered_set<std::string_view> security_seen;
  for (const parser::Parameter& param : def.parameters) {
    // Only parameters marked as dependencies that also carry a name count. Each name is kept once
    // per list, in first-seen order, and a security dependency goes into both lists.
    if (!param.is_dependency || !param.dependency) continue;
    const std::string& dep = *param.dependency;
    if (direct_seen.insert(dep).second) a.direct_dependencies.push_back(dep);
    if (param.is_security && security_seen.insert(dep).second) a.security_dependencies.push_back(dep);
  }
  a.request_models = std::move(def.request_models);
  a.response_models = std::move(def.response_models);
  a.pydantic_fields_summary = std::move(def.pydantic_fields_summary);
  a.pydantic_validators_summary = std::move(def.pydantic_validators_summary);
  a.line_start = static_cast<int64_t>(def.line_start);
  a.line_end = static_cast<int64_t>(def.line_end);
  return a;
}

}  // namespace

// No ".py" is removed here; file_keys strips it before calling.
std::string to_module_path(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '.';
  }
  return out;
}

// Steps through the root's components against the file's. Only when every root component matches
// in order is the rest joined with "/" and converted as a whole by core::lossy_utf8.
FileKeys file_keys(const std::filesystem::path& root, const std::filesystem::path& file) {
  FileKeys keys;
  auto fi = file.begin();
  bool under_root = true;
  for (const auto& component : root) {
    // A file with fewer components than the root, or one that differs at any component, counts as
    // outside.
    if (fi == file.end() || *fi != component) {
      under_root = false;
      break;
    }
    ++fi;
  }
  if (under_root) {
    std::string rel;
    for (; fi != file.end(); ++fi) {
      if (!rel.empty()) rel.push_back('/');
      rel.append(fi->native());
    }
    keys.relative_path = core::lossy_utf8(rel);
  } else {
    keys.relative_path = core::path_text(file);
  }
  std::string_view stem = keys.relative_path;
  while (stem.ends_with(".py")) stem.remove_suffix(3);
  keys.module_path = to_module_path(stem);
  return keys;
}

// Splits on "/" and keeps empty components. "app/features/payments/api.py" gives "payments" by the
// first rule, "src/users/models.py" gives "users" by the second, and "app/core/x.py" gives none.
std::optional<std::string> feature_of(std::string_view relative_path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative_path.find('/', start);
    parts.push_back(relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A "features" that is the last component has no follower and is skipped.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "features") return std::string(parts[i + 1]);
  }
  if (parts.size() >= 2 && (parts[0] == "app" || parts[0] == "src")) {
    for (std::string_view excluded : kNotFeatures) {
      if (parts[1] == excluded) return std::nullopt;
    }
    return std::string(parts[1]);
  }
  return std::nullopt;
}

std::vector<Artifact> build_artifacts(const FileKeys& keys, parser::ParseResult&& result,
                                      const std::filesystem::path& file) {
  // The feature is computed once per file and copied into every artifact of it.
  const std::optional<std::string> feature = feature_of(keys.relative_path);
  std::vector<Artifact> artifacts;
  artifacts.reserve(result.definitions.size());
  for (parser::Definition& def : result.definitions) artifacts.push_back(artifact_of(keys, feature, std::move(def)));
  TOVIK_EVENT(Level::Debug, kTarget, "Processed artifacts", {"file", core::log::display(core::path_text(file))},
              {"count", artifacts.size()});
  return artifacts;
}

std::vector<Artifact> build_artifacts(const std::filesystem::path& root, parser::ParseResult&& result,
                                      const std::filesystem::path& file) {
  // Derives the keys from root and file, then builds through the overload above.
  return build_artifacts(file_keys(root, file), std::move(result), file);
}

}  // namespace tovik::atlas
