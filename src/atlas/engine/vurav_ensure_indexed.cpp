// The staleness decision made before every index query: scan when no completed scan is known,
// when the last scan indexed another folder (the index came with a copy of the project), when git
// HEAD moved, when a `.py` file is newer than the last scan saw, or when the last scan is more
// than an hour old. The checks run in that order and the first reason found wins.
//
// An index this process cannot write (a read-only mount, another user's file) is not scanned for
// the last four reasons: the scan would parse every file only to fail at its first write. The
// files the scan would read are compared with the index instead (see `compare_files`); when none
// differs the index answers as it is, since a rescan would store the same rows, and otherwise the
// query fails naming the first file that differs. There the walk of that comparison also stands
// for the probe: one walk a query, in which every `.py` entry met, read by the scan or passed over,
// tells by its times whether one is newer. An indexed file that the walk no longer holds but that
// is still there (ignored or denied since) is a reason too, since nothing else dates that. Without a
// completed scan there is nothing to compare against: the query fails at once instead of parsing
// every file to fail at the write.
#include <algorithm>

#include "atlas/scan/head_commit.h"
#include "atlas/scan/scan_metadata.h"
#include "atlas/scan/staleness.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"

namespace tovik::atlas {

namespace {

using core::AtlasError;
using core::log::Level;

// Seconds since the last completed scan by the wall clock; 0 when that lies in the future.
uint64_t index_age(uint64_t last_scan) {
  const uint64_t now = whole_seconds(CLOCK_REALTIME);
  return now > last_scan ? now - last_scan : 0;
}

}  // namespace

std::expected<void, AtlasError> Vurav::ensure_indexed() {
  core::log::Scope scope(kEngineLogTarget, "ensure_indexed");
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  if (!config_.atlas.auto_scan_on_first_search) {
    TOVIK_EVENT(Level::Debug, kEngineLogTarget, "auto_scan_on_first_search disabled, skipping staleness check");
    return {};
  }

  // Unreadable metadata is no reason to scan; only a failed count ends the check.
  const ReadHorizon known = scan::stored_read_horizon(repository_);
  std::optional<std::string> stored_commit;
  if (auto value = repository_.get_metadata(scan::kMetaGitCommit); value && *value && !(*value)->empty()) {
    stored_commit = std::move(**value);
  }
  uint64_t last_scan = 0;
  if (auto value = repository_.last_scan_time(); value && *value && **value > 0) {
    last_scan = static_cast<uint64_t>(**value);
  }
  auto count = repository_.count_artifacts();
  if (!count) return std::unexpected(count.error());

  auto rescan = [this]() -> std::expected<void, AtlasError> {
    auto stats = scan();
    if (!stats) return std::unexpected(stats.error());
    return {};
  };
  const bool writable = repository_.can_write();

  if (last_scan == 0 && !writable) {
    TOVIK_EVENT(Level::Warn, kEngineLogTarget, "Index holds no completed scan and cannot be written");
    return std::unexpected(read_only_unscanned_error(db_path()));
  }
  if (last_scan == 0 && *count == 0) {
    TOVIK_EVENT(Level::Info, kEngineLogTarget, "Index is empty, performing initial scan (zero-config mode)");
    return rescan();
  }
  if (last_scan == 0) {
    TOVIK_EVENT(Level::Info, kEngineLogTarget, "No previous scan found, performing full scan");
    return rescan();
  }
  // Rows of another folder describe that folder's files, whatever the times say: a copy made
  // with its index (`cp -a`, `tar x`) keeps the original's times, and without this its answers
  // would come from the original's files until a file of the copy changed or an hour passed.
  // A read-only index of an earlier version records no folder and may hold no hashes to compare: it
  // is judged as before rather than refused at every query.
  const std::optional<scan::ScannedFolder> folder = scan::scanned_folder(repository_, project_root_);
  if (folder == scan::ScannedFolder::Another || (folder == scan::ScannedFolder::Unrecorded && writable)) {
    if (!writable) return check_read_only(known, last_scan, "scanned_in_another_folder");
    TOVIK_EVENT(Level::Info, kEngineLogTarget, "Index was scanned in another folder, rescanning");
    return rescan();
  }
  if (stored_commit) {
    std::optional<std::string> current = scan::head_commit(project_root_);
    if (current && *current != *stored_commit) {
      TOVIK_EVENT(Level::Debug, kStalenessLogTarget, "Git HEAD changed", {"stored", *stored_commit},
                  {"current", *current});
      if (!writable) return check_read_only(known, last_scan, "git_head_changed");
      TOVIK_EVENT(Level::Info, kEngineLogTarget, "Git HEAD changed, rescanning", {"old_head", *stored_commit},
                  {"new_head", *current});
      return rescan();
    }
  }
  if (!writable) return check_read_only(known, last_scan, {});
  if (const ProbeResult probe = probe_latest_mtime(project_root_, known); probe.newer) {
    TOVIK_EVENT(Level::Debug, kStalenessLogTarget, "File modified since last scan", {"newest", probe.newest.seconds},
                {"last_known", known.second});
    TOVIK_EVENT(Level::Info, kEngineLogTarget, "File modifications detected, rescanning");
    return rescan();
  }
  const uint64_t age = index_age(last_scan);
  if (age > kMaxIndexAgeSeconds) {
    TOVIK_EVENT(Level::Debug, kStalenessLogTarget, "Index exceeded max age", {"age_secs", age},
                {"max_secs", kMaxIndexAgeSeconds});
    TOVIK_EVENT(Level::Info, kEngineLogTarget, "Index exceeded max age, rescanning", {"age_secs", age},
                {"max_secs", kMaxIndexAgeSeconds});
    return rescan();
  }
  TOVIK_EVENT(Level::Debug, kEngineLogTarget, "Index is fresh, no scan needed");
  return {};
}

std::expected<void, AtlasError> Vurav::check_read_only(const ReadHorizon& known, uint64_t last_scan,
                                                       std::string_view reason) {
  std::vector<EntryStatus> passed_over;
  auto files = project_files_to_read(&passed_over);
  if (!files) return std::unexpected(std::move(files.error()));
  if (reason.empty()) {
    // The probe's question, asked of every `.py` entry the walk met: those the scan reads and
    // those it passes over (ignored, denied, no regular file, too large).
    const auto newer = [&known](const EntryStatus& status) { return known.is_newer(status); };
    const EntryStatus* found = nullptr;
    if (auto file = std::ranges::find_if(*files, newer, &ProjectFile::status); file != files->end()) {
      found = &file->status;
    } else if (auto other = std::ranges::find_if(passed_over, newer); other != passed_over.end()) {
      found = &*other;
    }
    if (found != nullptr) {
      const std::optional<FileTime> changed = change_time(*found);
      TOVIK_EVENT(Level::Debug, kStalenessLogTarget, "File modified since last scan",
                  {"newest", changed ? changed->seconds : 0}, {"last_known", known.second});
      reason = "file_modified";
    }
  }
  if (reason.empty()) {
    if (const uint64_t age = index_age(last_scan); age > kMaxIndexAgeSeconds) {
      TOVIK_EVENT(Level::Debug, kStalenessLogTarget, "Index exceeded max age", {"age_secs", age},
                  {"max_secs", kMaxIndexAgeSeconds});
      reason = "max_age_exceeded";
    }
  }
  if (reason.empty()) {
    // An indexed file now ignored or denied keeps its times: that the walk no longer holds it is
    // the reason.
    auto left_out = indexed_file_left_out(*files);
    if (!left_out) return std::unexpected(std::move(left_out.error()));
    if (*left_out) reason = "indexed_file_left_out";
  }
  if (reason.empty()) {
    TOVIK_EVENT(Level::Debug, kEngineLogTarget, "Index is fresh, no scan needed");
    return {};
  }

  TOVIK_EVENT(Level::Info, kEngineLogTarget, "Index is stale but cannot be written, comparing file contents",
              {"reason", reason});
  // What the file systems' clocks had reached before any file is read: the scan's start, taken
  // in the index folder, and every change time the walk read.
  FileSystemTimes reached;
  if (known.stamp && known.stamp_device) reached.reached(*known.stamp_device, *known.stamp);
  for (const ProjectFile& file : *files) reached.saw(file.status);
  for (const EntryStatus& status : passed_over) reached.saw(status);
  auto compared = compare_files(*files, reached);
  if (!compared) return std::unexpected(std::move(compared.error()));
  if (compared->unhashed_index) {
    TOVIK_EVENT(Level::Warn, kEngineLogTarget, "Read-only index stores no file hashes to compare with");
    return std::unexpected(read_only_unhashed_error(db_path()));
  }
  if (compared->changed) {
    TOVIK_EVENT(Level::Warn, kEngineLogTarget, "File changed since the last scan of a read-only index",
                {"file", core::log::display(compared->changed->path)}, {"files_hashed", compared->files_hashed});
    return std::unexpected(read_only_stale_error(db_path(), *compared->changed));
  }
  TOVIK_EVENT(Level::Info, kEngineLogTarget, "No file content changed, answering from the read-only index",
              {"files_hashed", compared->files_hashed});
  return {};
}

}  // namespace tovik::atlas
