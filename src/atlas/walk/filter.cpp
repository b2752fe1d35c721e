// Building the ignore filter from the root .tovikignore and the configured patterns, and the
// filter test: default directory names per path component, then each pattern against the whole
// relative path or the file name.
#include "atlas/walk/filter.h"

#include <algorithm>
#include <cstdint>

#include "atlas/walk/read_file.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/unicode_text.h"

namespace tovik::atlas::walk {
namespace fs = std::filesystem;
namespace {

// The whole file as UTF-8 text; nothing when it is missing, unreadable or not valid UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// Which default names hold a "*", known at compile time so that no name is searched per entry.
constexpr std::array<bool, kDefaultIgnoredDirs.size()> kDefaultDirIsGlob = [] {
  std::array<bool, kDefaultIgnoredDirs.size()> out{};
  for (size_t i = 0; i < kDefaultIgnoredDirs.size(); ++i) out[i] = kDefaultIgnoredDirs[i].find('*') != std::string_view::npos;
  return out;
}();

// Bit n is set when a default name is n bytes long (every one is shorter than 64).
constexpr uint64_t kDefaultDirLengths = [] {
  uint64_t mask = 0;
  for (std::string_view name : kDefaultIgnoredDirs) mask |= uint64_t{1} << name.size();
  return mask;
}();
static_assert(std::ranges::all_of(kDefaultIgnoredDirs, [](std::string_view name) { return name.size() < 64; }));

// The two default names holding a "*", compiled once; their texts are constant and valid. Never
// destroyed: a walk may still run on another thread while the process exits.
const GlobSet& default_dir_globs() {
  static const GlobSet* globs = [] {
    auto* set = new GlobSet;
    for (std::string_view name : kDefaultIgnoredDirs) {
      if (name.find('*') != std::string_view::npos) set->add(*Glob::compile(name));
    }
    return set;
  }();
  return *globs;
}

}  // namespace

std::expected<IgnoreFilter, core::AtlasError> IgnoreFilter::create(const fs::path& project_root,
                                                                   const std::vector<std::string>& ignore_patterns) {
  IgnoreFilter filter;
  if (const auto text = read_utf8(project_root / ".tovikignore")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = core::trim_white_space(line);
      if (line.empty() || line.front() == '#') continue;
      if (auto glob = Glob::compile(line)) filter.custom_patterns_.add(std::move(*glob));
    }
  }
  filter.from_tovikignore_ = filter.custom_patterns_.size();
  for (const std::string& pattern : ignore_patterns) {
    if (auto glob = Glob::compile(pattern)) filter.custom_patterns_.add(std::move(*glob));
  }
  TOVIK_EVENT(core::log::Level::Debug, kFilterLogTarget, "Initialized ignore filter",
              {"default_dirs", kDefaultIgnoredDirs.size()}, {"custom_patterns", filter.custom_patterns_.size()});
  return filter;
}

std::optional<IgnoreMatch> IgnoreFilter::default_dir_text_match(std::string_view name) {
  const GlobSet& globs = default_dir_globs();
  if (name.size() >= 64 || ((kDefaultDirLengths >> name.size()) & 1) == 0) {
    // No name has this length: only the globs can match, and the first that does decides.
    for (size_t i = 0; i < globs.size(); ++i) {
      if (globs[i].matches_valid(name)) return IgnoreMatch{MatchKind::Ignore, globs[i].text(), "default_dirs", 0};
    }
    return std::nullopt;
  }
  size_t glob_index = 0;
  for (size_t i = 0; i < kDefaultIgnoredDirs.size(); ++i) {
    const std::string_view dir = kDefaultIgnoredDirs[i];
    bool hit = name == dir;
    if (kDefaultDirIsGlob[i]) hit = hit || globs[glob_index++].matches_valid(name);
    if (hit) return IgnoreMatch{MatchKind::Ignore, std::string(dir), "default_dirs", 0};
  }
  return std::nullopt;
}

std::optional<IgnoreMatch> IgnoreFilter::default_dir_match_name(std::string_view name) const {
  if (core::is_valid_utf8(name)) return default_dir_text_match(name);
  return default_dir_text_match(core::lossy_utf8(name));
}

IgnoreMatch IgnoreFilter::match_in_folder(const std::optional<IgnoreMatch>& folder, std::string_view relative,
                                          std::string_view name, bool valid_utf8) const {
  if (folder) return *folder;
  if (valid_utf8) {
    if (auto hit = default_dir_text_match(name)) return std::move(*hit);
    if (custom_patterns_.empty()) return {};
    return match_pattern_texts(relative, name);
  }
  const std::string name_text = core::lossy_utf8(name);
  if (auto hit = default_dir_text_match(name_text)) return std::move(*hit);
  if (custom_patterns_.empty()) return {};
  return match_pattern_texts(core::lossy_utf8(relative), name_text);
}

IgnoreMatch IgnoreFilter::match_pattern_texts(std::string_view whole, std::string_view name) const {
  for (size_t i = 0; i < custom_patterns_.size(); ++i) {
    const Glob& glob = custom_patterns_[i];
    if (glob.matches_valid(whole) || (!name.empty() && glob.matches_valid(name))) {
      return IgnoreMatch{MatchKind::Ignore, glob.text(), i < from_tovikignore_ ? ".tovikignore" : "ignore_patterns", 0};
    }
  }
  return {};
}

}  // namespace tovik::atlas::walk
