// The modification-time probe of the staleness check: a plain depth-first walk that never descends
// through symbolic links, reads no ignore file and stops at the first `.py` entry newer than the
// recorded time, or when its time budget runs out. A `.py` link is judged by its own times and its
// target's.
#include "atlas/scan/staleness.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {

namespace {

using core::log::Level;

constexpr long kNanosecondsPerSecond = 1'000'000'000;
constexpr int kStampFractionDigits = 9;

constexpr std::array<std::string_view, 22> kProbeSkipNames = {
    "env",   ".git",  "venv",   ".env",       "dist",        ".nox",        "eggs",        ".tox",
    ".venv", "build", ".eggs",  ".idea",      ".tovik",      ".vscode",     "virtualenv",  ".virtualenv",
    "__pycache__", ".mypy_cache", ".ruff_cache", "node_modules", ".pytest_cache", "site-packages"};

// A name with the extension exactly "py"; a name whose only "." leads it has none.
bool has_py_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "py";
}

// The walk keeps one descriptor per directory level open and looks each entry up relative to it,
// so the kernel resolves one name per entry instead of the whole path; the entries of a directory
// are read into a buffer kept per depth, and the path text is one string grown and cut back, so a
// walk allocates only when it reaches a new depth or a longer path. The path text is needed only
// for the early-exit event.
class Probe {
 public:
  Probe(const ReadHorizon& known, std::optional<std::chrono::nanoseconds> budget)
      : known_(known), budget_(budget), start_(std::chrono::steady_clock::now()) {}

  ProbeResult run(const std::filesystem::path& root) {
    path_ = root.native();
    std::string root_name = root.filename().native();
    if (root_name.empty()) root_name = path_;
    struct stat st{};
    const bool is_dir = ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // The root is examined like any entry but never skipped by name: a project may well live
    // in a folder called build or tovik-2.
    if (visit(AT_FDCWD, path_.c_str(), root_name, /*skippable=*/false) && is_dir) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) walk_dir(fd, 0);
    }
    if (!done_) {
      TOVIK_EVENT(Level::Debug, kStalenessLogTarget, "mtime probe complete", {"files_checked", files_checked_},
                  {"newest_mtime", newest_.seconds}, {"elapsed_ms", elapsed_ms()});
    }
    return result_ ? ProbeResult{*result_, true} : ProbeResult{newest_, false};
  }

 private:
  uint64_t elapsed_ms() const {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }

  // Examines one entry (`at` + `name_arg` reach it; `path_` holds its whole path); false when the
  // walk must not descend into it (skipped, or the walk ended). Skip names are ASCII, so the raw
  // bytes of a name match them exactly when its text with invalid UTF-8 replaced would.
  bool visit(int at, const char* name_arg, std::string_view raw_name, bool skippable) {
    if (skippable && is_probe_skip_name(raw_name)) return false;
    if (budget_) {
      auto elapsed = std::chrono::steady_clock::now() - start_;
      if (elapsed > *budget_) {
        TOVIK_EVENT(Level::Debug, kStalenessLogTarget, "mtime probe budget exceeded", {"files_checked", files_checked_},
                    {"elapsed_ms", elapsed_ms()});
        TOVIK_EVENT(Level::Debug, kStalenessLogTarget, "mtime probe complete", {"files_checked", files_checked_},
                    {"newest_mtime", newest_.seconds}, {"elapsed_ms", elapsed_ms()});
        done_ = true;
        return false;
      }
    }
    if (!has_py_extension(raw_name)) return true;
    const std::optional<EntryStatus> status = entry_status(at, name_arg);
    if (!status) return true;
    const std::optional<FileTime> changed = change_time(*status);
    if (!changed) return true;
    ++files_checked_;
    // Every examined time is judged: within the stamp's second an earlier time (a whole second,
    // another device's) may be newer where a later one is not.
    if (known_.is_newer(*status)) {
      TOVIK_EVENT(Level::Debug, kStalenessLogTarget, "Found file newer than threshold, early exit",
                  {"path", core::log::display(core::lossy_utf8(path_))}, {"mtime", changed->seconds},
                  {"threshold", known_.second});
      result_ = changed;
      done_ = true;
      return false;
    }
    newest_ = std::max(newest_, *changed);
    return true;
  }

  // One listed entry: where its name starts in the depth's buffer, and whether it is a directory.
  struct Entry {
    uint32_t name_offset;
    bool is_dir;
  };
  struct Listing {
    std::string names;  // each name followed by its NUL
    std::vector<Entry> entries;
  };

  // Lists the directory open as `fd` completely, in the order the file system gives, then visits
  // each entry in that order, descending into directories; closes `fd`.
  void walk_dir(int fd, size_t depth) {
    DIR* handle = ::fdopendir(fd);
    if (handle == nullptr) {
      ::close(fd);
      return;  // unreadable or vanished: skipped silently
    }
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    {
      Listing& listing = levels_[depth];
      listing.names.clear();
      listing.entries.clear();
      while (dirent* ent = ::readdir(handle)) {
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = ent->d_type == DT_DIR;
        if (ent->d_type == DT_UNKNOWN) {
          struct stat st{};
          is_dir = ::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        listing.entries.push_back({static_cast<uint32_t>(listing.names.size()), is_dir});
        listing.names.append(name);
        listing.names.push_back('\0');
      }
    }
    const size_t path_length = path_.size();
    const size_t count = levels_[depth].entries.size();
    for (size_t i = 0; i < count && !done_; ++i) {
      // `levels_` may grow below, so the listing is looked up afresh for each entry.
      const Entry entry = levels_[depth].entries[i];
      const char* name = levels_[depth].names.c_str() + entry.name_offset;
      path_.resize(path_length);
      if (path_.empty() || path_.back() != '/') path_.push_back('/');
      path_.append(name);
      if (visit(fd, name, name, /*skippable=*/true) && entry.is_dir && !done_) {
        const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk_dir(child, depth + 1);
      }
    }
    path_.resize(path_length);
    ::closedir(handle);
  }

  ReadHorizon known_;
  std::optional<std::chrono::nanoseconds> budget_;
  std::chrono::steady_clock::time_point start_;
  FileTime newest_;
  uint64_t files_checked_ = 0;
  std::optional<FileTime> result_;
  bool done_ = false;
  std::string path_;
  std::vector<Listing> levels_;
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

std::optional<FileTime> file_time(const struct timespec& at) {
  if (at.tv_sec < 0 || at.tv_nsec < 0 || at.tv_nsec >= kNanosecondsPerSecond) return std::nullopt;
  return FileTime{static_cast<uint64_t>(at.tv_sec), static_cast<uint32_t>(at.tv_nsec)};
}

std::optional<FileTime> parse_file_time(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || text.size() - dot - 1 != kStampFractionDigits) return std::nullopt;
  const std::string_view whole = text.substr(0, dot);
  if (whole.starts_with('+')) return std::nullopt;
  const uint64_t seconds = parse_known_mtime(whole);
  if (seconds == 0 && whole.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
  uint32_t nanoseconds = 0;
  for (char c : text.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(c - '0');
  }
  return FileTime{seconds, nanoseconds};
}

std::string format_file_time(FileTime time) {
  return fmt::format("{}.{:0{}}", time.seconds, time.nanoseconds, kStampFractionDigits);
}

std::optional<FileTime> change_time(const struct stat& st) {
  const std::optional<FileTime> modified = file_time(st.st_mtim);
  const std::optional<FileTime> status_changed = file_time(st.st_ctim);
  if (!modified) return status_changed;
  if (!status_changed) return modified;
  return std::max(*modified, *status_changed);
}

std::optional<EntryStatus> entry_status(int at, const char* name) {
  struct stat own{};
  if (::fstatat(at, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISLNK(own.st_mode)) return EntryStatus{own, std::nullopt};
  EntryStatus status{std::nullopt, own};
  struct stat target{};
  if (::fstatat(at, name, &target, 0) == 0) status.target = target;
  return status;
}

std::optional<FileTime> change_time(const EntryStatus& status) {
  std::optional<FileTime> changed;
  for (const std::optional<struct stat>& st : {status.target, status.link}) {
    if (!st) continue;
    if (const std::optional<FileTime> time = change_time(*st); time && (!changed || *time > *changed)) changed = time;
  }
  return changed;
}

std::optional<EntryStatus> regular_file_status(const std::filesystem::path& path) {
  std::optional<EntryStatus> status = entry_status(AT_FDCWD, path.c_str());
  if (!status || !status->target || !S_ISREG(status->target->st_mode)) return std::nullopt;
  return status;
}

bool ReadHorizon::is_newer(const EntryStatus& status) const {
  for (const std::optional<struct stat>& st : {status.target, status.link}) {
    if (!st) continue;
    if (const std::optional<FileTime> time = change_time(*st); time && is_newer(*time, st->st_dev)) return true;
  }
  return false;
}

bool ReadHorizon::is_newer(FileTime changed, std::optional<dev_t> device) const {
  if (changed.seconds <= second) return false;
  if (!stamp || stamp->seconds != second + 1 || changed.seconds != stamp->seconds) return true;
  if (changed >= *stamp || changed.nanoseconds == 0) return true;
  return stamp_device && device && *stamp_device != *device;
}

ProbeResult probe_latest_mtime(const std::filesystem::path& root, const ReadHorizon& known,
                               std::optional<std::chrono::nanoseconds> budget) {
  return Probe(known, budget).run(root);
}

FileTime clock_time(clockid_t clock) {
  struct timespec now{};
  if (::clock_gettime(clock, &now) != 0) return FileTime{};
  return file_time(now).value_or(FileTime{});
}

uint64_t whole_seconds(clockid_t clock) { return clock_time(clock).seconds; }

namespace {

// Whether `time` lies after `end` for certain. An end on a whole second may stand for any moment
// of that second (see `recordable_mtime`), so it orders only the times of later seconds.
bool surely_after(FileTime time, FileTime end) {
  return end.nanoseconds == 0 ? time.seconds > end.seconds : time > end;
}

}  // namespace

uint64_t recordable_mtime(FileTime newest, FileTime started, std::optional<FileTime> ended) {
  if (newest.seconds < started.seconds || (ended && surely_after(newest, *ended))) return newest.seconds;
  return started.seconds == 0 ? 0 : started.seconds - 1;
}

}  // namespace tovik::atlas
