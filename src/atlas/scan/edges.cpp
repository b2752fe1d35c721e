// Import resolution and call-edge construction for the scan.
#include "atlas/scan/edges.h"

#include <optional>

namespace tovik::atlas::scan {

namespace {

// Builds the fallback target for a module missing from the map: "requests" gives "requests.py",
// and "a.b" gives "a/b.py".
std::string path_shaped(std::string_view module) {
  std::string out(module);
  for (char& c : out) {
    if (c == '.') c = '/';
  }
  out.append(".py");
  return out;
}

// Returns a pointer to the map's value, or null when absent; it stays valid while the map is
// unchanged.
const std::string* lookup(const ModuleMap& modules, const std::string& key) {
  auto it = modules.find(key);
  return it == modules.end() ? nullptr : &it->second;
}

// "pkg.__init__" names the package pkg; none for any other module path.
std::optional<std::string_view> package_of(std::string_view module_path) {
  constexpr std::string_view kInit = ".__init__";
  // The "<=" rejects a bare ".__init__", which would leave an empty package name.
  if (module_path.size() <= kInit.size() || !module_path.ends_with(kInit)) return std::nullopt;
  return module_path.substr(0, module_path.size() - kInit.size());
}

constexpr std::string_view kSourceFolder = "src/";
constexpr std::string_view kSourceFolderInit = "src/__init__.py";

// A "src/" that is itself a package is imported as src: its files are src.x and nothing else,
// and reading src/logging.py as logging would capture every import of the standard library's.
bool source_folder_is_package(std::span<const FileKeys> files) {
  for (const FileKeys& file : files) {
    // Compared with the relative path text exactly, so only a top-level src/__init__.py counts.
    if (file.relative_path == kSourceFolderInit) return true;
  }
  return false;
}

// The names `file` is imported under besides its module path: "src/app/x.py" as app.x (when src/
// is a plain folder), "pkg/__init__.py" as pkg, "src/pkg/__init__.py" as src.pkg and pkg.
std::vector<std::string_view> import_names(const FileKeys& file, bool unroot_source_folder) {
  std::vector<std::string_view> names;
  if (auto package = package_of(file.module_path)) names.push_back(*package);
  if (unroot_source_folder && file.relative_path.starts_with(kSourceFolder)) {
    // Drops "src." from the module path, which file_keys derives from the relative path just
    // checked. For example, "src/app/x.py" is also imported as "app.x".
    const std::string_view unrooted = std::string_view(file.module_path).substr(kSourceFolder.size());
    names.push_back(unrooted);
    if (auto package = package_of(unrooted)) names.push_back(*package);
  }
  return names;
}

ImportType import_type_of(const parser::ParsedImport& import) {
  if (import.is_wildcard) return ImportType::Wildcard;
  if (import.is_relative) return ImportType::Relative;
  if (!import.names.empty()) return ImportType::From;
  return ImportType::Module;
}

}  // namespace

// Real module paths go in first, and the last file wins on a duplicate. The extra names pass
// through a second map, so the last file to claim an alias wins; try_emplace then adds one only
// where no real module path already owns the name.
ModuleMap build_module_map(std::span<const FileKeys> files) {
  ModuleMap modules;
  modules.reserve(files.size());
  for (const FileKeys& file : files) modules.insert_or_assign(file.module_path, file.relative_path);
  const bool unroot_source_folder = !source_folder_is_package(files);
  // Keys are views into the FileKeys strings, which outlive this function's use of them.
  std::unordered_map<std::string_view, const std::string*> extra;
  for (const FileKeys& file : files) {
    for (std::string_view name : import_names(file, unroot_source_folder)) {
      extra.insert_or_assign(name, &file.relative_path);
    }
  }
  for (const auto& [name, relative_path] : extra) modules.try_emplace(std::string(name), *relative_path);
  return modules;
}

// Absolute imports pass through unchanged. For a relative one, module "app.api.users" with level 1
// and module "models" drops one component and gives "app.api.models"; level 2 with an empty module
// gives "app".
std::string resolve_import_module(std::string_view module_path, const parser::ParsedImport& import) {
  if (!import.is_relative) return import.module;
  // Components of the importing module; empty components count.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = module_path.find('.', start);
    parts.push_back(module_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A negative level is treated as 0.
  const uint64_t level = import.level < 0 ? 0 : static_cast<uint64_t>(import.level);
  // When the level reaches or passes the top of the importing module, the import's own module is
  // returned as written.
  if (parts.size() <= level) return import.module;
  std::string resolved;
  for (std::size_t i = 0; i < parts.size() - level; ++i) {
    if (i > 0) resolved.push_back('.');
    resolved.append(parts[i]);
  }
  if (!import.module.empty()) {
    resolved.push_back('.');
    resolved.append(import.module);
  }
  return resolved;
}

void append_import_edges(const FileKeys& file, const std::vector<parser::ParsedImport>& imports,
                         const ModuleMap& modules, std::vector<ImportEdge>& out) {
  for (const parser::ParsedImport& import : imports) {
    const std::string resolved = resolve_import_module(file.module_path, import);
    const ImportType type = import_type_of(import);
    // Every edge copies the file's relative path and the import's line, alias and wildcard flag.
    // The alias is shared by every name of a from-import.
    auto push = [&](std::string import_name, std::string target) {
      ImportEdge edge;
      edge.source_file = file.relative_path;
      edge.target_file = std::move(target);
      edge.import_name = std::move(import_name);
      edge.import_type = type;
      edge.line_number = import.line;
      edge.alias = import.alias;
      edge.is_wildcard = import.is_wildcard;
      out.push_back(std::move(edge));
    };
    // A plain "import x" yields one edge for the module itself, aimed at its file or at a
    // path-shaped guess.
    if (import.names.empty()) {
      const std::string* target = lookup(modules, resolved);
      push(resolved, target ? *target : path_shaped(resolved));
      continue;
    }
    // A from-import yields one edge per name. Each name is first tried as a submodule, so "from
    // app import models" finds app/models.py, and then as the module itself; "from app.models
    // import User" targets app/models.py with import name "app.models.User".
    for (const std::string& name : import.names) {
      std::string import_name = resolved.empty() ? name : resolved + "." + name;
      const std::string* target = lookup(modules, import_name);
      if (target == nullptr) target = lookup(modules, resolved);
      // When neither is found, the guess is built from the full name, so "requests.get" gives
      // "requests/get.py".
      std::string target_file = target ? *target : path_shaped(import_name);
      push(std::move(import_name), std::move(target_file));
    }
  }
}

void append_call_edges(const FileKeys& file, const std::vector<parser::ParsedCall>& calls,
                       std::vector<CallEdge>& out) {
  for (const parser::ParsedCall& call : calls) {
    CallEdge edge;
    // The caller name is the module path plus the parser's caller. An empty caller, as for
    // module-level code, leaves just the module path.
    edge.caller_qualified_name = file.module_path;
    if (!call.caller.empty()) {
      edge.caller_qualified_name.push_back('.');
      edge.caller_qualified_name.append(call.caller);
    }
    edge.callee_qualified_name = call.callee;
    edge.caller_file = file.relative_path;
    edge.line_number = call.line;
    // Async wins over method, so an awaited method call is recorded as async; any call that is
    // neither is direct.
    edge.call_type = call.is_async ? CallType::Async : call.is_method ? CallType::Method : CallType::Direct;
    out.push_back(std::move(edge));
  }
}

}  // namespace tovik::atlas::scan
