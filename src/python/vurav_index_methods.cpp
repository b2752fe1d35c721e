// The index methods of `Vurav`: `scan`, `search` and `search_by_feature` (exclusive: each may
// rebuild the index), `count` and `health` (shared: they read it as it is). The engine opens its
// own log scopes, so the completion events here follow them.
#include "core/logging.h"
#include "python/conversion.h"
#include "python/vurav_type.h"

namespace tovik::py {
namespace {

// This is the same target string as in the graph methods, so the completion events from both files
// share a target.
constexpr std::string_view kLogTarget = "tovik_native";
// The calling layer supplies this limit when Python omits `limit` in search.
constexpr uint64_t kDefaultSearchLimit = 100;

// ---------------------------------------------------------------------------------------------
// scan

constexpr Method kScan{
    "scan", std::tuple{}, BorrowKind::Exclusive,
    "Scan the project and index all Python files.\n\n"
    "Walks the project's Python files (honouring the ignore rules and the access check), parses\n"
    "them and rebuilds the index.\n\n"
    "Returns:\n"
    "    dict: stats (per-counter dict with artifacts_by_kind), artifacts_found, files_scanned,\n"
    "    files_parsed, files_failed, duration_ms and failed_files (path and error per file).\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be written.\n"
    "    OSError: If the project cannot be walked."};

// The per-kind counts form a nested dict whose keys come in the iteration order of
// artifacts_by_kind. The nested dict is finished before it is stored under artifacts_by_kind.
PyResult<PyRef> scan_stats_dict(const atlas::ScanStats& stats) {
  PyResult<DictBuilder> by_kind = DictBuilder::create();
  if (!by_kind) return python_error();
  // Each kind becomes a key holding its count. For example, counts of 3 classes and 5 functions
  // give two keys with those values.
  for (const auto& [kind, n] : stats.artifacts_by_kind) {
    if (!by_kind->set(kind, n)) return python_error();
  }
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d) return python_error();
  // Unlike the top-level dict from scan, this dict also carries files_skipped and files_cached.
  if (!d->set("files_scanned", stats.files_scanned) || !d->set("files_parsed", stats.files_parsed) ||
      !d->set("files_failed", stats.files_failed) || !d->set("files_skipped", stats.files_skipped) ||
      !d->set("files_cached", stats.files_cached) || !d->set("artifacts_found", stats.artifacts_found) ||
      !d->set("artifacts_by_kind", std::move(*by_kind).finish())) {
    return python_error();
  }
  return std::move(*d).finish();
}

PyResult<PyRef> failed_files_list(const std::vector<atlas::FailedFile>& failed) {
  // This uses the same fill-once pattern as a preallocated list. Each slot takes over the
  // reference released from a finished {path, error} dict.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(failed.size())));
  if (!list) return python_error();
  for (size_t i = 0; i < failed.size(); ++i) {
    PyResult<DictBuilder> d = DictBuilder::create();
    // A failed set returns early; the PyRef then drops the list with its remaining slots still
    // empty.
    if (!d || !d->set("path", failed[i].path) || !d->set("error", failed[i].error)) return python_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), std::move(*d).finish().release());
  }
  return list;
}

PyResult<PyRef> scan(PyAtlas& obj) {
  // Only the engine call runs inside the lambda, while other Python threads may run. No Python
  // object is touched there; every conversion and raise happens after the lock is held again.
  auto stats = without_interpreter_lock([&] { return obj.engine->scan(); });
  // The engine error is raised only after the lambda returns, so the exception is created under
  // the interpreter lock.
  if (!stats) return std::unexpected(raise_atlas_error(std::move(stats.error())));
  // The nested stats dict and the failed-files list are both built before the outer dict, so
  // either failure returns before it exists.
  PyResult<PyRef> stats_dict = scan_stats_dict(*stats);
  if (!stats_dict) return python_error();
  PyResult<PyRef> failed = failed_files_list(stats->failed_files);
  if (!failed) return python_error();
  PyResult<DictBuilder> d = DictBuilder::create();
  if (!d) return python_error();
  // The top level repeats several counters that also appear in the nested stats, and adds
  // duration_ms and failed_files.
  if (!d->set("stats", std::move(*stats_dict)) || !d->set("artifacts_found", stats->artifacts_found) ||
      !d->set("files_scanned", stats->files_scanned) || !d->set("files_parsed", stats->files_parsed) ||
      !d->set("files_failed", stats->files_failed) || !d->set("duration_ms", stats->duration_ms) ||
      !d->set("failed_files", std::move(*failed))) {
    return python_error();
  }
  // The event is logged only after the result dict is complete.
  TOVIK_EVENT(core::log::Level::Info, kLogTarget, "Scan complete", {"artifacts", stats->artifacts_found},
              {"files", stats->files_scanned});
  return std::move(*d).finish();
}

// ---------------------------------------------------------------------------------------------
// search and search_by_feature

constexpr Method kSearch{
    "search", std::tuple{StrArg{"query"}, OptionalU64Arg{"limit", kDefaultSearchLimit}},
    BorrowKind::Exclusive,
    "Search for artifacts by symbol name.\n\n"
    "Brings the index up to date first (which may run a full scan), then matches the query\n"
    "against symbol names, qualified names, module paths and file paths.\n\n"
    "Args:\n"
    "    query: Text to look for.\n"
    "    limit: Maximum number of results (default 100).\n\n"
    "Returns:\n"
    "    list[dict]: Matching artifacts, best matches first.\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read or refreshed."};

// The lambda captures query and limit by reference. That holds because without_interpreter_lock
// calls it before search returns.
PyResult<PyRef> search(PyAtlas& obj, std::string query, uint64_t limit) {
  auto found = without_interpreter_lock([&] { return obj.engine->search(query, limit); });
  if (!found) return std::unexpected(raise_atlas_error(std::move(found.error())));
  // Logged at debug level, carrying the query text and the number of results.
  TOVIK_EVENT(core::log::Level::Debug, kLogTarget, "Search completed", {"query", query}, {"results", found->size()});
  return artifacts_to_dicts(*found);
}

constexpr Method kSearchByFeature{
    "search_by_feature", std::tuple{StrArg{"feature"}}, BorrowKind::Exclusive,
    "Search for artifacts by feature name.\n\n"
    "Brings the index up to date first (which may run a full scan), then lists every artifact\n"
    "whose feature, or whose kind (such as \"endpoint\"), equals the argument exactly.\n\n"
    "Args:\n"
    "    feature: Feature name (e.g. \"payments\") or artifact kind.\n\n"
    "Returns:\n"
    "    list[dict]: Matching artifacts ordered by file path, then first line.\n\n"
    "Raises:\n"
    "    RuntimeError: If the index cannot be read or refreshed."};

// Like search, but with no limit argument; the whole matching set is returned.
PyResult<PyRef> search_by_feature(PyAtlas& obj, std::string feature) {
  auto found = without_interpreter_lock([&] { return obj.engine->search_by_feature(feature); });
  if (!found) return std::unexpected(raise_atlas_error(std::move(found.error())));
  TOVIK_EVENT(core::log::Level::Debug, kLogTarget, "Feature search completed", {"feature", feature},
              {"results", found->size()});
  return artifacts_to_dicts(*found);
}

// ---------------------------------------------------------------------------------------------
// count and health

constexpr Method kCount{
    "count", std::tuple{}, BorrowKind::Shared,
    "Get the count of indexed artifacts.\n\n"
    "Counts the rows of the index without refreshing it.\n\n"
    "Returns:\n"
    "    int: Number of artifacts in the index.\n\n"
    "Raises:\n"
    "    RuntimeError: If the database query fails."};

// Counts the index's artifacts where its name leads now (another program may have replaced the index
// or switched it to WAL mode since the last call; the other methods reach it through the engine,
// which does the same first), again where the name moved while it counted.
std::expected<int64_t, core::AtlasError> count_where_named(atlas::Vurav& engine) {
  // n is written only inside the callback and read only when the whole read succeeded. If the
  // callback runs again, each run overwrites n, so the value returned comes from the last run.
  int64_t n = 0;
  auto ok = engine.read_where_named([&]() -> std::expected<void, core::AtlasError> {
    // A failure to follow the index is returned unchanged, and no count is taken.
    if (auto followed = engine.follow_index(); !followed) return followed;
    auto counted = engine.repository().count_artifacts();
    if (!counted) return std::unexpected(std::move(counted.error()));
    n = *counted;
    return {};
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return n;
}

PyResult<PyRef> count(PyAtlas& obj) {
  // The count runs without the interpreter lock; only the conversion to a Python int happens after
  // the lock is back.
  auto n = without_interpreter_lock([&] { return count_where_named(*obj.engine); });
  if (!n) return std::unexpected(raise_atlas_error(std::move(n.error())));
  return to_python(*n);
}

constexpr Method kHealth{
    "health", std::tuple{}, BorrowKind::Shared,
    "Get health status of the Vurav index.\n\n"
    "Reports the number of indexed artifacts, the time of the last completed scan and the\n"
    "database path.\n\n"
    "Returns:\n"
    "    dict: artifact_count (int), last_scan (int Unix seconds or None), db_path (str) and\n"
    "    status (\"healthy\" when artifacts are indexed, otherwise \"needs_scan\").\n\n"
    "Raises:\n"
    "    RuntimeError: If the database query fails."};

// The count goes through count_where_named, just as count() does.
PyResult<PyRef> health(PyAtlas& obj) {
  auto n = without_interpreter_lock([&] { return count_where_named(*obj.engine); });
  if (!n) return std::unexpected(raise_atlas_error(std::move(n.error())));
  // The last scan time is read straight from the engine's repository after the lock is back, not
  // inside read_where_named.
  auto last_scan = obj.engine->repository().last_scan_time();
  if (!last_scan) return std::unexpected(raise_atlas_error(std::move(last_scan.error())));
  PyResult<DictBuilder> dict = DictBuilder::create();
  if (!dict) return python_error();
  // The status looks at the count only: an old or missing scan plays no part.
  if (!dict->set("artifact_count", *n) || !dict->set("last_scan", *last_scan) ||
      !dict->set("db_path", obj.engine->db_path()) || !dict->set("status", *n > 0 ? "healthy" : "needs_scan")) {
    return python_error();
  }
  return std::move(*dict).finish();
}

// Each entry pairs a VuravSlot with the row built from a declaration and its body, and adds it to
// the table given by vurav_methods().
const MethodRows<VuravSlot> kRows{vurav_methods(),
                                  {
                                      {VuravSlot::Scan, method_row<PyAtlas, kScan, scan>()},
                                      {VuravSlot::Search, method_row<PyAtlas, kSearch, search>()},
                                      {VuravSlot::SearchByFeature,
                                       method_row<PyAtlas, kSearchByFeature, search_by_feature>()},
                                      {VuravSlot::Count, method_row<PyAtlas, kCount, count>()},
                                      {VuravSlot::Health, method_row<PyAtlas, kHealth, health>()},
                                  }};

}  // namespace
}  // namespace tovik::py
