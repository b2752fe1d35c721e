// Vurav: the code-index engine of one project. It owns the canonical project root, the project's
// configuration and the repository (the open index database). Construction is here; the index
// operations (scan, searches, spans, analyses) are methods defined in their own source files.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/analyses/cycles.h"
#include "atlas/analyses/duplicates.h"
#include "atlas/analyses/impact.h"
#include "atlas/engine/call_graph_cache.h"
#include "atlas/engine/changed_file.h"
#include "atlas/engine/stamped_cache.h"
#include "atlas/fastapi/capsule_lookup.h"
#include "atlas/fastapi/scaling_policy.h"
#include "atlas/fastapi/scaling_report.h"
#include "atlas/fastapi/router_topology.h"
#include "atlas/fastapi/truth_capsule.h"
#include "atlas/records/detected_pattern.h"
#include "atlas/records/scan_stats.h"
#include "atlas/records/span_hit.h"
#include "atlas/scan/staleness.h"
#include "atlas/storage/repository.h"
#include "core/atlas_error.h"
#include "core/config.h"

namespace tovik::atlas {

namespace testing {
struct VuravAccess;
}

/// The folder below the project root that holds the index and the configuration files.
inline constexpr const char* kTovikDirName = ".tovik";

/// The log target of the engine's operations.
inline constexpr std::string_view kEngineLogTarget = "tovik_atlas";

class Vurav {
 public:
  /// Resolves `project_root`, reads `.tovik/config.toml` (an unusable file gives the defaults),
  /// creates `.tovik/` and opens the index database there, bringing its schema up to date.
  static std::expected<Vurav, core::AtlasError> open(const std::filesystem::path& project_root);

  Vurav(Vurav&&) noexcept = default;
  Vurav& operator=(Vurav&&) noexcept = default;
  Vurav(const Vurav&) = delete;
  Vurav& operator=(const Vurav&) = delete;

  /// Absolute, with symbolic links resolved and no "." or ".." components.
  const std::filesystem::path& project_root() const { return project_root_; }
  const core::ProjectConfig& config() const { return config_; }
  storage::Repository& repository() { return repository_; }
  const storage::Repository& repository() const { return repository_; }
  /// `<root>/.tovik/<db_filename>`, computed afresh (an absolute `db_filename` stands alone).
  std::filesystem::path db_path() const;

  /// Where the index of `project_root` lives under `config`.
  static std::filesystem::path database_path(const std::filesystem::path& project_root,
                                             const core::ProjectConfig& config);

  /// Makes the index this engine works on the one `db_path()` names now. When `.tovik` or the
  /// database file was removed, renamed or replaced since it was opened (another program rebuilt
  /// the index, say), the one there now is opened as construction opens it (and made when
  /// missing), and nothing kept from the old one is used again; a failure is construction's
  /// error, and the next call tries again. Then sets the rollback journal back when another
  /// program switched the index to WAL mode. Every call that reads or writes the index starts
  /// here. Defined in vurav_follow_index.cpp.
  std::expected<void, core::AtlasError> follow_index();
  /// Runs `read`, which answers from the index; where the index's name no longer holds the file it
  /// read once it is done, answered or failed (another process gave the name a new file, and the old
  /// one may be another project's by now), follows the name and runs it there once more. A name given
  /// yet another file during that run fails with the `Database` error of the failing step (or
  /// "read") saying that another process replaced the index. Defined in vurav_follow_index.cpp.
  std::expected<void, core::AtlasError> read_where_named(const std::function<std::expected<void, core::AtlasError>()>& read);
  /// Rebuilds the index from the project's Python files; statistics only on success.
  std::expected<ScanStats, core::AtlasError> scan();
  /// Runs a full scan when the index is missing or stale (its last scan was of another folder, git
  /// HEAD moved, a newer `.py` file, or a last scan older than an hour); does nothing when
  /// `auto_scan_on_first_search` is off.
  std::expected<void, core::AtlasError> ensure_indexed();
  /// Artifacts whose names or paths contain `query`, exact and prefix name matches first, at most
  /// `limit`, without those of files the access check refuses. Refreshes the index first.
  std::expected<std::vector<Artifact>, core::AtlasError> search(std::string_view query, uint64_t limit);
  /// Artifacts whose feature or kind text equals `feature`, by file and line. Refreshes first.
  std::expected<std::vector<Artifact>, core::AtlasError> search_by_feature(std::string_view feature);
  /// Whether the security settings let the engine read `path` (absolute or relative to the root).
  bool is_file_allowed(const std::filesystem::path& path) const;

  /// Lines of the project's allowed Python files that contain `query` (exact bytes), one hit per
  /// line in walk and line order, at most `limit`; with `path_glob`, only files whose relative
  /// path matches it. A file that cannot be opened is skipped with a WARN; lines that are not
  /// UTF-8 are matched as shown with U+FFFD, after a WARN naming the file.
  std::expected<std::vector<SpanHit>, core::AtlasError> grep_spans(std::string_view query, uint64_t limit,
                                                                   const std::optional<std::string>& path_glob) const;
  /// The hits of `grep_spans` grouped by file: only files with hits, in walk order.
  std::expected<std::vector<FileLineHits>, core::AtlasError> grep_lines(
      std::string_view query, uint64_t limit, const std::optional<std::string>& path_glob) const;
  /// Lines `line_start`..`line_end` of `file_path` (relative to the root or absolute), each
  /// followed by "\n", at most `max_bytes` bytes; only the access check limits which file.
  std::expected<std::string, core::AtlasError> read_span(std::string_view file_path, uint64_t line_start,
                                                         uint64_t line_end, uint64_t max_bytes) const;
  /// Relative paths of the allowed Python files matching `pattern`, in walk order, at most `limit`.
  std::expected<std::vector<std::string>, core::AtlasError> glob_python_files(std::string_view pattern,
                                                                              uint64_t limit) const;
  /// Index hits and grep hits for `query` merged and ranked, at most `limit`, each with its text
  /// and two lines of context. Refreshes the index first.
  std::expected<std::vector<SpanHit>, core::AtlasError> search_spans(std::string_view query, uint64_t limit);
  // What the index holds, loaded once and kept between calls while the index is unchanged (see
  // StampedCache); a load failure is the load's `Database` error. Defined in vurav_caches.cpp.

  /// The call graph of the index.
  std::expected<std::shared_ptr<const CallGraph>, core::AtlasError> call_graph();
  /// Every artifact of the index by file path, then start line.
  std::expected<std::shared_ptr<const std::vector<Artifact>>, core::AtlasError> all_artifacts();
  /// The name and file of every endpoint artifact, in the same order.
  std::expected<std::shared_ptr<const std::vector<EndpointRef>>, core::AtlasError> endpoint_refs();
  /// The import graph of the index.
  std::expected<std::shared_ptr<const ImportGraph>, core::AtlasError> import_graph();
  /// Every artifact with the capsule's lookup tables over them, built once per kept artifact list.
  std::expected<std::shared_ptr<const fastapi::CapsuleLookup>, core::AtlasError> capsule_lookup();

  // Graph analyses over the index as stored: none of them refreshes it; only `detect_patterns`
  // writes (the patterns table). Defined in vurav_graph.cpp.

  /// Files importing `file_path` directly or through up to 10 import steps, nearest first.
  std::expected<std::vector<std::string>, core::AtlasError> get_dependents(std::string_view file_path);
  /// Files `file_path` imports directly or through up to 10 import steps, nearest first.
  std::expected<std::vector<std::string>, core::AtlasError> get_dependencies(std::string_view file_path);
  /// Every import cycle the depth-first search meets.
  std::expected<std::vector<analyses::ImportCycle>, core::AtlasError> detect_cycles();
  /// Callers, transitive callers and endpoints reaching `qualified_name`, with a risk level.
  std::expected<analyses::ImpactReport, core::AtlasError> analyze_function_impact(std::string_view qualified_name);
  /// Direct and transitive importers of `file_path`, with a risk level.
  std::expected<analyses::ImpactReport, core::AtlasError> analyze_file_impact(std::string_view file_path);
  /// Pairs of definitions with the same annotated parameter shape.
  std::expected<std::vector<analyses::DuplicateMatch>, core::AtlasError> find_duplicates();
  /// Detects the patterns of every indexed definition and replaces the stored ones with them; an
  /// index without definitions gives none and leaves the stored patterns alone.
  std::expected<std::vector<DetectedPattern>, core::AtlasError> detect_patterns();
  /// The patterns the last detection stored.
  std::expected<std::vector<DetectedPattern>, core::AtlasError> get_patterns();

  /// The FastAPI scaling policy the next scaling analysis would use: `.tovik/fastapi_scaling.yaml`
  /// or the built-in default policy. Reads the file only; the index is not touched.
  std::expected<fastapi::FastapiScalingPolicy, core::AtlasError> fastapi_scaling_policy() const;
  /// Checks the project against its scaling policy: refreshes the index, loads the policy, parses
  /// every allowed Python file afresh, loads the call graph and returns the findings engine's report.
  /// A file that does not parse is skipped with a WARN event.
  std::expected<fastapi::FastapiScalingReport, core::AtlasError> analyze_fastapi_scaling();
  /// How the project's route handlers group into routers. Refreshes the index first, then parses
  /// every allowed Python file afresh; a file that does not parse is skipped with a WARN event.
  std::expected<fastapi::RouterTopology, core::AtlasError> analyze_fastapi_router_topology();
  /// The evidence bundle of the endpoint `request` names (by handler, or by method and path).
  /// Refreshes the index first, then reads every artifact and the call graph (both kept while the
  /// index is unchanged).
  std::expected<fastapi::TruthCapsule, core::AtlasError> fastapi_truth_capsule(
      const fastapi::TruthCapsuleRequest& request);

 private:
  friend struct testing::VuravAccess;

  Vurav(std::filesystem::path project_root, core::ProjectConfig config, storage::Repository repository)
      : project_root_(std::move(project_root)), config_(std::move(config)), repository_(std::move(repository)) {}

  std::filesystem::path project_root_;
  core::ProjectConfig config_;
  storage::Repository repository_;
  /// Keeps what was loaded at `before` as loaded at `after`, when the only write between them was
  /// this connection's own write of rows none of it is made of.
  void carry_caches_over(const storage::ChangeStamp& before, const storage::ChangeStamp& after);
  /// Forgets everything kept from the index.
  void clear_caches();
  /// Runs `work`, which writes the index; where it fails because another process gave the index's
  /// name a new file meanwhile (or linked its file under another name), or where it committed but
  /// the project's names no longer lead to the file written alone (the index folder moved away, the
  /// file linked under another name), follows the names (see `open_index_named_now`) and runs it
  /// there once more, where they lead to another file than the one written. Names that lead
  /// elsewhere again after that run fail with the `Database` error of the failing step (or "write")
  /// saying that another process replaced the index. Defined in vurav_follow_index.cpp.
  std::expected<void, core::AtlasError> write_where_named(const std::function<std::expected<void, core::AtlasError>()>& work);
  /// Opens the index the project's names lead to now, as construction judges them, where that is not
  /// the file this engine has open alone (see `follow_index`).
  std::expected<void, core::AtlasError> open_index_named_now();

  /// A file a scan reads, with its status (a link's own beside its target's).
  struct ProjectFile {
    /// The walked path's bytes: the root joined with the names below it.
    std::string path;
    EntryStatus status;
  };
  /// The files a scan reads now, in walk order: the project's Python files that the access check
  /// allows, that lead to a regular file and that are within the size limit. What it passes over
  /// is told in DEBUG events. The comparison that stands in for a scan on an index that cannot be
  /// written passes `passed_over`, which receives the status of every `.py` entry the walk meets and
  /// leaves out, and its events say "Not comparing" where the scan's say "Skipping". Defined in
  /// vurav_project_files.cpp.
  std::expected<std::vector<ProjectFile>, core::AtlasError> project_files_to_read(
      std::vector<EntryStatus>* passed_over = nullptr);
  /// Loads the stored hashes into `known_files_` when the index changed since they were last
  /// loaded. Defined in vurav_changed_files.cpp, as are the three below.
  std::expected<void, core::AtlasError> load_known_files();
  /// The stored row each of `files` names (none where the index lacks it), each row met marked
  /// with this match's round; and how many distinct stored paths were met, since two walked names
  /// may read as one (invalid UTF-8 shown as U+FFFD) and a stored path named twice is met once.
  std::pair<std::vector<KnownFiles::value_type*>, size_t> match_stored_paths(const std::vector<ProjectFile>& files);
  /// Whether a stored path that none of `files` names is still there: a rescan would leave out an
  /// indexed file now ignored, denied, too large or no regular file, which may date nothing. (A
  /// deleted one dates no file either, and is found only once something else gives a reason to
  /// compare, as a writable index drops it only at a rescan.)
  std::expected<bool, core::AtlasError> indexed_file_left_out(const std::vector<ProjectFile>& files);
  /// The first of `files` (walked, allowed, regular) that the index lacks, that cannot be read, or
  /// whose content hash differs from the stored one (of several that read as one stored path, only
  /// the last walked, whose row a rescan would store); else the first stored path, by name, that no
  /// file names. A file whose status is one this engine already found with the stored hash is not
  /// read again; `reached` tells which statuses are settled enough to be kept for that (see
  /// `FileSystemTimes`).
  std::expected<FileComparison, core::AtlasError> compare_files(const std::vector<ProjectFile>& files,
                                                                const FileSystemTimes& reached);
  /// The staleness check of an index that cannot be written, once `ensure_indexed` has found no
  /// reason to scan before the walk (`reason` is empty) or found one (git HEAD moved). Defined in
  /// vurav_ensure_indexed.cpp.
  std::expected<void, core::AtlasError> check_read_only(const ReadHorizon& known, uint64_t last_scan,
                                                        std::string_view reason);

  /// The content hashes the index stores, by relative path.
  StampedCache<std::unordered_map<std::string, std::string>, &storage::Repository::load_file_hashes> stored_hashes_;
  /// The files of `known_from_` (the stored hashes last compared with), each with the status and
  /// hash `compare_files` found: a file met again with the same status is not read again (a
  /// read-only index may be compared before every query). Carried over by path when the stored
  /// hashes are loaded again.
  KnownFiles known_files_;
  std::shared_ptr<const std::unordered_map<std::string, std::string>> known_from_;
  /// Counts the matches of walked files against `known_files_`: a row met in the last holds it.
  uint64_t match_round_ = 0;
  /// The walked paths, each followed by a NUL, of the last match that met every row of
  /// `known_from_`: the same walk against the same rows meets them all again, without a lookup.
  std::string all_met_walk_;
  std::shared_ptr<const std::unordered_map<std::string, std::string>> all_met_from_;
  /// Relative paths the access rules allowed, which depend on nothing but the path's text and the
  /// configuration: judged once an engine.
  core::TextSet allowed_paths_;

  CallGraphCache call_graph_cache_;
  StampedCache<ImportGraph, &ImportGraph::load> import_graph_cache_;
  StampedCache<std::vector<Artifact>, &storage::Repository::load_artifacts> artifact_cache_;
  StampedCache<std::vector<EndpointRef>, &storage::Repository::load_endpoint_refs> endpoint_cache_;
  /// Built over the kept artifact list, and only valid while that list is the kept one.
  std::shared_ptr<const fastapi::CapsuleLookup> capsule_lookup_;
};

}  // namespace tovik::atlas
