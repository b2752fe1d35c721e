// The scan: walk the project's Python files, note what the staleness check will compare against
// later, parse each file through the interpreter, turn the results into artifacts and edges,
// resolve FastAPI dependencies and store everything. The stored artifacts, imports and calls become
// what this scan found, except that a regular file which failed to parse keeps its rows; a path
// that is no longer a regular file is not there. Each file read also gets its row of `files`, with
// the content hash of the bytes read: that of a failed parse too (marked failed, with the stored
// artifact count kept), since a rescan of those same bytes would keep the same rows.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "atlas/scan/fastapi_dependencies.h"
#include "atlas/scan/artifact_builder.h"
#include "atlas/parser/parser.h"
#include "atlas/parser/source_text.h"
#include "atlas/scan/auth_tags.h"
#include "atlas/scan/edges.h"
#include "atlas/scan/git.h"
#include "atlas/scan/scan_metadata.h"
#include "atlas/walk/checked_open.h"
#include "atlas/walk/walker.h"
#include "atlas/scan/staleness.h"
#include "atlas/storage/own_index_file.h"
#include "atlas/engine/file_system_clock.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {

namespace {

using core::AtlasError;
using core::log::display;
using core::log::Level;

}  // namespace

std::expected<ScanStats, AtlasError> Vurav::scan() {
  core::log::Scope scope(kEngineLogTarget, "scan");
  if (auto ok = follow_index(); !ok) return std::unexpected(std::move(ok.error()));
  const auto started = std::chrono::steady_clock::now();
  ScanStats stats;

  // What the staleness check compares against is taken first, before the walk lists the files and
  // before any is read: a file added or changed, or a HEAD moved, while the scan runs then counts
  // as a change at the next check. Taken later, it could describe a newer state than the rows
  // hold, and that index would pass for fresh. A file's time is the later of its modification and
  // status-change times (`change_time`), as the check judges it, so that a file renamed into place
  // or copied in with an old date is dated by the rename or the copy. Besides the indexed files'
  // times (the walk adds them), the newest time the probe itself finds: otherwise a hidden or
  // ignored .py file newer than every indexed one would look like a fresh modification before
  // every query and force a rescan each time. Before either, the file system's own time: a file
  // dated before it is read as it is; one dated at or after it may be written again after the scan
  // read it (see `recordable_mtime`). Taken once that time has moved on, so that an edit saved just
  // before the query that scans, in the same tick of the file system's clock, counts as read. Where
  // no file can be made to tell it, the coarse clock stands in: the kernel dates local writes with
  // it, so a write made after it is dated no earlier, but for a file system that dates in whole
  // seconds, whose times the check judges apart (see `ReadHorizon`).
  remove_stamps_of_ended_processes(repository_.folder());
  storage::remove_new_files_left_behind(repository_.folder(), db_path().filename().native());
  const std::optional<FileTime> started_on_disk = file_system_time(repository_.folder(), kMoveOnWithin);
  const FileTime started_at = started_on_disk ? *started_on_disk : clock_time(CLOCK_REALTIME_COARSE);
  // The folder these rows describe, by identity: a copy of the project that brings this index
  // along (`cp -a`, `tar x`) is another folder, whose files the rows do not describe.
  const std::optional<std::string> scanned_folder = scan::folder_identity(project_root_);
  FileTime newest_mtime = probe_latest_mtime(project_root_, ReadHorizon(UINT64_MAX), std::nullopt).newest;
  const scan::GitCheckout checkout = scan::git_checkout(project_root_);

  auto to_read = project_files_to_read();
  if (!to_read) return std::unexpected(std::move(to_read.error()));

  std::vector<std::filesystem::path> allowed_files;
  allowed_files.reserve(to_read->size());
  std::vector<int64_t> modified;
  modified.reserve(to_read->size());
  for (ProjectFile& file : *to_read) {
    if (const std::optional<FileTime> changed = change_time(file.status)) newest_mtime = std::max(newest_mtime, *changed);
    modified.push_back(static_cast<int64_t>(file.status.target->st_mtim.tv_sec));
    allowed_files.emplace_back(std::move(file.path));
  }
  TOVIK_EVENT(Level::Info, kEngineLogTarget, "Found security-allowed Python files",
              {"file_count", allowed_files.size()});
  stats.files_scanned = allowed_files.size();

  auto parser = parser::PythonAstParser::create();
  if (!parser) return std::unexpected(parser.error());

  std::vector<FileKeys> keys;
  keys.reserve(allowed_files.size());
  for (const std::filesystem::path& path : allowed_files) keys.push_back(file_keys(project_root_, path));
  const scan::ModuleMap modules = scan::build_module_map(keys);

  std::vector<Artifact> artifacts;
  std::vector<ImportEdge> imports;
  std::vector<CallEdge> calls;
  std::unordered_set<std::string> kept_files;
  std::vector<storage::FileRow> file_rows;
  file_rows.reserve(allowed_files.size());
  walk::CheckedOpener opener(project_root_, config_.security);
  for (std::size_t i = 0; i < allowed_files.size(); ++i) {
    const std::filesystem::path& path = allowed_files[i];
    // Read from the descriptor the access check judged, not by name a second time. The text is
    // kept for the hash of a file that fails to parse.
    const auto text = walk::read_checked_utf8(opener, path);
    auto parsed = parser->parse_source(path, text);
    if (!parsed) {
      // An interrupt (Ctrl-C) raised inside the interpreter ends the scan; the binding re-raises it.
      if (parser::is_interruption(parsed.error())) return std::unexpected(std::move(parsed.error()));
      // Replaced or removed since the walk: gone, not failed.
      if (!regular_file_status(path)) {
        --stats.files_scanned;
        continue;
      }
      std::string message = parsed.error().to_string();
      TOVIK_EVENT(Level::Warn, kEngineLogTarget, "Failed to parse file", {"file", display(core::path_text(path))},
                  {"error", display(message)});
      ++stats.files_failed;
      file_rows.push_back(storage::FileRow{keys[i].relative_path, text ? parser::sha256_hex(*text) : std::string(),
                                           modified[i], message,
                                           text ? static_cast<int64_t>(parser::count_lines(*text)) : 0,
                                           std::nullopt});
      stats.failed_files.push_back(FailedFile{path, std::move(message)});
      kept_files.insert(keys[i].relative_path);
      continue;
    }
    ++stats.files_parsed;
    storage::FileRow& file_row = file_rows.emplace_back();
    file_row.path = keys[i].relative_path;
    file_row.hash = std::move(parsed->content_hash);
    file_row.last_modified = modified[i];
    file_row.line_count = static_cast<int64_t>(parsed->line_count);
    scan::append_import_edges(keys[i], parsed->imports, modules, imports);
    scan::append_call_edges(keys[i], parsed->calls, calls);
    std::vector<Artifact> built = build_artifacts(keys[i], std::move(*parsed), path);
    file_row.artifact_count = static_cast<int64_t>(built.size());
    for (Artifact& artifact : built) {
      stats.record_artifact(artifact);
      artifacts.push_back(std::move(artifact));
    }
  }

  scan::fill_dependency_chains(artifacts);
  scan::apply_auth_tags(artifacts, calls);

  // The rows, the staleness metadata and the scan-run row land in one transaction, taken only now
  // that every file is parsed. Apart, a concurrent scan's commit could fall between them: an older
  // scan's rows under a newer scan's metadata would pass for fresh. Where another process gave the
  // index's name a new file meanwhile, they land in that one.
  const uint64_t artifacts_built = stats.artifacts_found;
  auto stored = write_where_named([&]() -> std::expected<void, AtlasError> {
    auto write = repository_.begin_write();
    if (!write) return std::unexpected(write.error());
    const storage::ScanRows rows{artifacts, imports, calls, kept_files};
    if (auto ok = repository_.replace_scan_rows(rows); !ok) return std::unexpected(ok.error());
    if (auto ok = repository_.replace_file_rows(file_rows); !ok) return std::unexpected(ok.error());
    TOVIK_EVENT(Level::Info, kEngineLogTarget, "Stored imports and calls", {"import_count", imports.size()},
                {"call_count", calls.size()});

    auto stored_count = repository_.count_artifacts();
    if (!stored_count) return std::unexpected(stored_count.error());
    const uint64_t stored = *stored_count < 0 ? 0 : static_cast<uint64_t>(*stored_count);
    if (stored < artifacts_built) {
      TOVIK_EVENT(Level::Debug, kEngineLogTarget, "Some artifacts had duplicate qualified_names and were merged",
                  {"processed", artifacts_built}, {"stored", stored}, {"duplicates", artifacts_built - stored});
    }
    stats.artifacts_found = stored;

    // The end by the same clock as the start, so that only a file dated after the scan counts as
    // dated in the future. With no end on that clock, none does: such a file is then not counted
    // as read, at the cost of a rescan per query until its date has passed.
    const std::optional<FileTime> ended =
        started_on_disk ? file_system_time(repository_.folder()) : std::optional(clock_time(CLOCK_REALTIME));
    const uint64_t recorded_mtime = recordable_mtime(newest_mtime, started_at, ended);
    if (auto ok = scan::save_staleness_metadata(repository_, recorded_mtime, started_at, scanned_folder,
                                                checkout.commit); !ok) {
      return std::unexpected(ok.error());
    }

    const auto elapsed = std::chrono::steady_clock::now() - started;
    stats.duration_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    storage::ScanRunRecord run;
    run.artifacts_found = stats.artifacts_found;
    run.files_scanned = stats.files_scanned;
    run.files_failed = stats.files_failed;
    run.duration_ms = stats.duration_ms;
    run.git_commit = checkout.commit;
    run.git_branch = checkout.branch;
    if (auto id = repository_.record_scan_run(run); !id) return std::unexpected(id.error());
    return write->commit();
  });
  if (!stored) return std::unexpected(std::move(stored.error()));

  TOVIK_EVENT(Level::Info, kEngineLogTarget, "Scan complete", {"artifacts", stats.artifacts_found},
              {"files_parsed", stats.files_parsed}, {"files_failed", stats.files_failed},
              {"duration_ms", stats.duration_ms});
  return stats;
}

}  // namespace tovik::atlas
