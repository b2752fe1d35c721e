// The modification-time probe of the staleness check: a plain depth-first walk that never follows
// symbolic links, reads no ignore file and stops at the first `.py` entry newer than the recorded
// time, or when its time budget runs out.
#include "atlas/scan/staleness.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {

namespace {

using core::log::Level;
constexpr std::string_view kTarget = "tovik_atlas::staleness";

constexpr std::array<std::string_view, 22> kProbeSkipNames = {
    "env",   ".git",  "venv",   ".env",       "dist",        ".nox",        "eggs",        ".tox",
    ".venv", "build", ".eggs",  ".idea",      ".tovik",      ".vscode",     "virtualenv",  ".virtualenv",
    "__pycache__", ".mypy_cache", ".ruff_cache", "node_modules", ".pytest_cache", "site-packages"};

// A name with the extension exactly "py"; a name whose only "." leads it has none.
bool has_py_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "py";
}

class Probe {
 public:
  Probe(uint64_t threshold, std::optional<std::chrono::nanoseconds> budget)
      : threshold_(threshold), budget_(budget), start_(std::chrono::steady_clock::now()) {}

  uint64_t run(const std::filesystem::path& root) {
    const std::string root_text = root.native();
    std::string root_name = root.filename().native();
    if (root_name.empty()) root_name = root_text;
    bool is_dir = false;
    struct stat st{};
    if (::lstat(root_text.c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
    // The root is examined like any entry but never skipped by name: a project may well live
    // in a folder called build or tovik-2.
    if (visit(root_text, root_name, /*skippable=*/false) && is_dir) walk_dir(root_text);
    if (!done_) {
      TOVIK_EVENT(Level::Debug, kTarget, "mtime probe complete", {"files_checked", files_checked_},
                  {"newest_mtime", newest_}, {"elapsed_ms", elapsed_ms()});
    }
    return result_ ? *result_ : newest_;
  }

 private:
  struct Entry {
    std::string name;
    bool is_dir;
  };

  uint64_t elapsed_ms() const {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }

  // Examines one entry; false when the walk must not descend into it (skipped, or the walk ended).
  bool visit(const std::string& path, std::string_view raw_name, bool skippable) {
    if (skippable) {
      std::string name = core::lossy_utf8(raw_name);
      if (is_probe_skip_name(name)) return false;
    }
    if (budget_) {
      auto elapsed = std::chrono::steady_clock::now() - start_;
      if (elapsed > *budget_) {
        TOVIK_EVENT(Level::Debug, kTarget, "mtime probe budget exceeded", {"files_checked", files_checked_},
                    {"elapsed_ms", elapsed_ms()});
        TOVIK_EVENT(Level::Debug, kTarget, "mtime probe complete", {"files_checked", files_checked_},
                    {"newest_mtime", newest_}, {"elapsed_ms", elapsed_ms()});
        done_ = true;
        return false;
      }
    }
    if (!has_py_extension(raw_name)) return true;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return true;
    const uint64_t mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
    ++files_checked_;
    if (mtime > newest_) {
      if (mtime > threshold_) {
        TOVIK_EVENT(Level::Debug, kTarget, "Found file newer than threshold, early exit",
                    {"path", core::log::display(core::lossy_utf8(path))}, {"mtime", mtime}, {"threshold", threshold_});
        result_ = mtime;
        done_ = true;
        return false;
      }
      newest_ = mtime;
    }
    return true;
  }

  void walk_dir(const std::string& dir) {
    std::vector<Entry> entries;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return;  // unreadable or vanished: skipped silently
    while (dirent* ent = ::readdir(handle)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st{};
        std::string child = dir + "/" + std::string(name);
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({std::string(name), is_dir});
    }
    ::closedir(handle);
    std::string child;
    for (const Entry& entry : entries) {
      if (done_) return;
      child.assign(dir);
      if (child.empty() || child.back() != '/') child.push_back('/');
      child.append(entry.name);
      if (visit(child, entry.name, /*skippable=*/true) && entry.is_dir && !done_) {
        walk_dir(child);
      }
    }
  }

  uint64_t threshold_;
  std::optional<std::chrono::nanoseconds> budget_;
  std::chrono::steady_clock::time_point start_;
  uint64_t newest_ = 0;
  uint64_t files_checked_ = 0;
  std::optional<uint64_t> result_;
  bool done_ = false;
};

}  // namespace

bool is_probe_skip_name(std::string_view name) {
  for (std::string_view skip : kProbeSkipNames) {
    if (name == skip) return true;
  }
  return name.starts_with("tovik-") || name.ends_with(".egg-info");
}

uint64_t parse_known_mtime(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t probe_latest_mtime(const std::filesystem::path& root, uint64_t threshold,
                            std::optional<std::chrono::nanoseconds> budget) {
  return Probe(threshold, budget).run(root);
}

}  // namespace tovik::atlas
