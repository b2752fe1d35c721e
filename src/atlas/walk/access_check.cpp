// Resolution of the asked path against the canonical project root, then the rule tests in the
// order that keeps the log quiet: directory names, extension, strict mode, and only then the
// file patterns. Walks call this once per file, so the compiled patterns are kept per thread for
// as long as the pattern list stays the same, and resolution starts at the root when it can.
#include "atlas/walk/access_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "atlas/walk/glob.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas::walk {
namespace fs = std::filesystem;
namespace {

using core::log::Level;

// Bound on the symbolic links one resolution may pass through, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// Follows symbolic links component by component as far as the path exists (a dangling link's
// target included); components that do not exist are taken lexically, so ".." after them steps
// back into real directories, whose links count again. Nothing when a component cannot be
// examined (no permission) or the links loop: such a path is denied.
// `start` must hold no link and be a prefix of `path` (the canonical root, or "/").
std::optional<fs::path> resolve(const fs::path& path, const fs::path& start) {
  std::vector<std::string> pending;  // components still to walk, the next one last
  auto push_all = [&pending](std::string_view text, size_t skip) {
    std::vector<std::string_view> parts;
    for (size_t i = 0; i < text.size();) {
      const size_t slash = std::min(text.find('/', i), text.size());
      if (slash > i) parts.push_back(text.substr(i, slash - i));
      i = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend() - static_cast<ptrdiff_t>(std::min(skip, parts.size())); ++it) {
      pending.emplace_back(*it);
    }
  };
  // Paths are handled as text: "/"-separated, with no empty names, so no path objects are built.
  std::string current = start.native();  // never holds a link, so its lexical parent is its real parent
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  size_t start_names = 0;
  for (size_t i = 0; i < current.size();) {
    const size_t slash = std::min(current.find('/', i), current.size());
    if (slash > i) ++start_names;
    i = slash + 1;
  }
  push_all(path.native(), start_names);
  int links = 0;
  std::string next;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      const size_t slash = current.rfind('/');
      current.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
      continue;
    }
    next = current;
    if (next.empty() || next.back() != '/') next.push_back('/');
    next += part;
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      current.swap(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      current.swap(next);
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target.front() == '/') current.assign(1, '/');
    push_all(target, 0);
  }
  return fs::path(std::move(current));
}

// `path` below `root` component by component, or nothing when it lies elsewhere.
std::optional<fs::path> below(const fs::path& root, const fs::path& path) {
  fs::path base = root;
  if (base.has_relative_path() && base.filename().empty()) base = base.parent_path();
  auto p = path.begin();
  for (const fs::path& part : base) {
    if (p == path.end() || part != *p) return std::nullopt;
    ++p;
  }
  fs::path relative;
  for (; p != path.end(); ++p) relative /= *p;
  return relative;
}

// Where resolution may start: the canonical root holds no links, so a path that lies lexically
// below it without any ".." needs only its own components examined.
fs::path resolution_start(const fs::path& root, const fs::path& full) {
  auto p = full.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;
    if (p == full.end() || part != *p) return "/";
    ++p;
  }
  for (; p != full.end(); ++p) {
    if (p->native() == "..") return "/";
  }
  return root;
}

// The denied file patterns compiled once per thread and pattern list: the globs before the first
// pattern that does not compile, and that pattern's error (reaching it fails closed).
struct CompiledPatterns {
  std::vector<std::string> source;
  std::vector<Glob> globs;
  std::optional<std::pair<std::string, std::string>> error;  // pattern and message
};

const CompiledPatterns& compiled_patterns(const std::vector<std::string>& patterns) {
  thread_local CompiledPatterns cache;
  thread_local bool filled = false;
  if (filled && cache.source == patterns) return cache;
  CompiledPatterns fresh;
  fresh.source = patterns;
  for (const std::string& pattern : patterns) {
    auto glob = Glob::compile(pattern);
    if (!glob) {
      fresh.error.emplace(pattern, glob.error().to_string());
      break;
    }
    fresh.globs.push_back(std::move(*glob));
  }
  cache = std::move(fresh);
  filled = true;
  return cache;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

}  // namespace

bool rules_allow(const core::SecurityConfig& security, std::string_view relative) {
  // The path holds only plain names, so its text splits at "/" into the same components; "/"
  // never sits inside an invalid UTF-8 sequence, so the lossy text splits the same way too.
  const std::string path_text = core::lossy_utf8(relative);
  const std::string_view text = path_text;
  size_t start = 0;
  while (start < text.size()) {
    const size_t slash = std::min(text.find('/', start), text.size());
    if (contains(security.denied_directories, text.substr(start, slash - start))) return false;
    start = slash + 1;
  }

  const size_t last_slash = relative.rfind('/');
  const std::string_view name_bytes = last_slash == std::string_view::npos ? relative : relative.substr(last_slash + 1);
  const bool name_is_text = !name_bytes.empty() && core::is_valid_utf8(name_bytes);
  // Only the extension itself must be text: "\xff.pem" is still a .pem file.
  std::string_view extension;
  if (!name_bytes.empty()) {
    const size_t dot = name_bytes.rfind('.');
    if (dot != std::string::npos && dot != 0 && core::is_valid_utf8(name_bytes.substr(dot + 1))) {
      extension = name_bytes.substr(dot + 1);
    }
  }
  if (contains(security.denied_extensions, extension)) return false;
  if (security.strict_mode && !security.allowed_extensions.empty() &&
      !contains(security.allowed_extensions, extension)) {
    return false;
  }

  if (security.denied_file_patterns.empty()) return true;
  const std::string_view name_text = name_is_text ? name_bytes : std::string_view();
  const CompiledPatterns& patterns = compiled_patterns(security.denied_file_patterns);
  for (const Glob& glob : patterns.globs) {
    if (glob.matches_valid(path_text) || glob.matches_valid(name_text)) return false;
  }
  if (patterns.error) {
    TOVIK_EVENT(Level::Warn, kAccessLogTarget, "Invalid denied_file_pattern; failing closed",
                {"pattern", patterns.error->first}, {"error", patterns.error->second});
    return false;
  }
  return true;
}

std::optional<std::string_view> relative_below(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") return path.starts_with('/') ? std::optional(path.substr(1)) : std::nullopt;
  if (!path.starts_with(root)) return std::nullopt;
  if (path.size() == root.size()) return std::string_view();
  if (path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size() + 1);
}

bool is_file_allowed(const fs::path& project_root, const core::SecurityConfig& security, const fs::path& path) {
  const fs::path full = path.is_absolute() ? path : project_root / path;
  const auto resolved = resolve(full, resolution_start(project_root, full));
  const auto rule_path = resolved ? below(project_root, *resolved) : std::nullopt;
  if (!rule_path) {
    TOVIK_EVENT(Level::Debug, kAccessLogTarget, "Denying file outside the project root",
                {"path", core::log::display(core::path_text(full))},
                {"resolved", core::log::display(resolved ? core::path_text(*resolved) : std::string("<unresolvable>"))});
    return false;
  }
  return rules_allow(security, rule_path->native());
}

}  // namespace tovik::atlas::walk
