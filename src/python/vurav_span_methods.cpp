// The line-level methods of `Vurav`: glob_python_files, grep_spans, read_span and search_spans.
// The engine opens the log scopes and reports its own errors; here the arguments get their
// defaults, the engine runs without the interpreter lock, span lists become dicts with their keys in sorted order (the JSON form's order, built
// without the JSON value) and errors become Python exceptions. These methods document only their
// text signatures.
#include "atlas/records/span_hit.h"
#include "python/conversion.h"
#include "python/vurav_type.h"

namespace tovik::py {
namespace {

constexpr uint64_t kDefaultSpanLimit = 10;
constexpr uint64_t kDefaultMaxBytes = 8192;

PyResult<PyRef> spans_result(std::expected<std::vector<atlas::SpanHit>, core::AtlasError> hits) {
  if (!hits) return std::unexpected(raise_atlas_error(std::move(hits.error())));
  return spans_to_python(*hits);
}

constexpr Method kGlobPythonFiles{
    "glob_python_files", std::tuple{StrArg{"pattern"}, OptionalU64Arg{"limit", kDefaultSpanLimit}},
    BorrowKind::Shared};

PyResult<PyRef> glob_python_files(PyAtlas& obj, std::string pattern, uint64_t limit) {
  auto paths = without_interpreter_lock([&] { return obj.engine->glob_python_files(pattern, limit); });
  if (!paths) return std::unexpected(raise_atlas_error(std::move(paths.error())));
  return to_python(*paths);
}

constexpr Method kGrepSpans{"grep_spans",
                            std::tuple{StrArg{"query"}, OptionalU64Arg{"limit", kDefaultSpanLimit},
                                       OptionalStrArg{"path_glob"}},
                            BorrowKind::Shared};

PyResult<PyRef> grep_spans(PyAtlas& obj, std::string query, uint64_t limit, std::optional<std::string> path_glob) {
  auto files = without_interpreter_lock([&] { return obj.engine->grep_lines(query, limit, path_glob); });
  if (!files) return std::unexpected(raise_atlas_error(std::move(files.error())));
  return file_lines_to_python(*files);
}

constexpr Method kReadSpan{"read_span",
                           std::tuple{StrArg{"file_path"}, U64Arg{"line_start"}, U64Arg{"line_end"},
                                      OptionalU64Arg{"max_bytes", kDefaultMaxBytes}},
                           BorrowKind::Shared};

PyResult<PyRef> read_span(PyAtlas& obj, std::string file_path, uint64_t line_start, uint64_t line_end,
                          uint64_t max_bytes) {
  auto text =
      without_interpreter_lock([&] { return obj.engine->read_span(file_path, line_start, line_end, max_bytes); });
  if (!text) return std::unexpected(raise_atlas_error(std::move(text.error())));
  return to_python(*text);
}

constexpr Method kSearchSpans{"search_spans",
                              std::tuple{StrArg{"query"}, OptionalU64Arg{"limit", kDefaultSpanLimit}},
                              BorrowKind::Exclusive};

PyResult<PyRef> search_spans(PyAtlas& obj, std::string query, uint64_t limit) {
  return spans_result(without_interpreter_lock([&] { return obj.engine->search_spans(query, limit); }));
}

const MethodRows<VuravSlot> kRows{
    vurav_methods(),
    {
        {VuravSlot::GlobPythonFiles, method_row<PyAtlas, kGlobPythonFiles, glob_python_files>()},
        {VuravSlot::GrepSpans, method_row<PyAtlas, kGrepSpans, grep_spans>()},
        {VuravSlot::ReadSpan, method_row<PyAtlas, kReadSpan, read_span>()},
        {VuravSlot::SearchSpans, method_row<PyAtlas, kSearchSpans, search_spans>()},
    }};

}  // namespace
}  // namespace tovik::py
