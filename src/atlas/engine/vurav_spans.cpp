// Vurav::read_span and Vurav::search_spans: reading a window of one file, and the ranked span
// search that merges scored index hits with grep hits and fills each survivor's text. A span whose
// file vanished or shrank after the scan that indexed it is left out with a warning rather than
// failing every search that ranks it; a span on a line too long to show whole is shown cut.
#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "atlas/graph/call_graph.h"
#include "atlas/engine/raw_grep.h"
#include "atlas/spans/line_window.h"
#include "atlas/walk/checked_open.h"
#include "atlas/spans/project_files.h"
#include "atlas/spans/snippet.h"
#include "atlas/spans/span_ranking.h"
#include "core/unicode_text.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {
namespace {

using core::log::Level;

void log_error(const core::AtlasError& error) {
  TOVIK_EVENT(Level::Error, kEngineLogTarget, "", {"error", core::log::display(error.to_string())});
}

// The file of a span, open for reading, once the range check (which comes before any other) and
// the access check have passed.
std::expected<core::UniqueFd, core::AtlasError> open_span_file(const Vurav& engine, const std::filesystem::path& joined,
                                                               uint64_t line_start, uint64_t line_end) {
  if (line_start == 0 || line_start > line_end) {
    return std::unexpected(
        core::atlas_errors::ParseError{joined, fmt::format("Invalid span range: {}-{}", line_start, line_end)});
  }
  // The file is opened first and the opened file judged; only that descriptor is read, so a link
  // swapped in after the check cannot lead the read anywhere else.
  walk::CheckedOpener opener(engine.project_root(), engine.config().security);
  auto opened = opener.open(joined);
  if (!opened) {
    if (const auto* io = std::get_if<core::IoError>(&opened.error())) {
      return std::unexpected(core::AtlasError::io(*io));
    }
    return std::unexpected(core::atlas_errors::AtlasUnavailable{walk::denied_reason(joined), false});
  }
  return std::move(opened->fd);
}

// `Vurav::read_span` in its log scope, reporting its own failure.
std::expected<std::string, core::AtlasError> read_span_logged(const Vurav& engine, std::string_view file_path,
                                                              uint64_t line_start, uint64_t line_end,
                                                              uint64_t max_bytes) {
  core::log::Scope scope(kEngineLogTarget, "read_span",
                         {{"line_start", line_start}, {"line_end", line_end}, {"file_path", file_path}});
  const std::filesystem::path joined = engine.project_root() / std::filesystem::path(std::string(file_path));
  auto fd = open_span_file(engine, joined, line_start, line_end);
  auto text = fd ? spans::read_line_window(std::move(*fd), joined, line_start, line_end, max_bytes)
                 : std::unexpected(std::move(fd.error()));
  if (!text) log_error(text.error());
  return text;
}

// The snippet read of one span, in the log scope of a span read, reporting its own failure.
std::expected<std::string, core::AtlasError> read_snippet_logged(const Vurav& engine, std::string_view file_path,
                                                                 const spans::SnippetRequest& request) {
  core::log::Scope scope(kEngineLogTarget, "read_span",
                         {{"line_start", request.first}, {"line_end", request.last}, {"file_path", file_path}});
  const std::filesystem::path joined = engine.project_root() / std::filesystem::path(std::string(file_path));
  auto fd = open_span_file(engine, joined, request.first, request.last);
  auto text = fd ? spans::read_snippet(std::move(*fd), joined, request) : std::unexpected(std::move(fd.error()));
  if (!text) log_error(text.error());
  return text;
}

/// Fills the snippets of `ranked` in order, leaving out the spans that cannot be read. A snippet
/// is text to show: its lines that are not UTF-8 are shown with U+FFFD, as the grep matched them,
/// and it always holds the span's first line, cut around `query` when that line alone passes the
/// bound (generated and minified files have such lines).
std::vector<SpanHit> with_snippets(const Vurav& engine, std::vector<SpanHit> ranked, std::string_view query) {
  std::vector<SpanHit> out;
  out.reserve(ranked.size());
  for (SpanHit& hit : ranked) {
    const spans::SnippetRequest request = spans::snippet_request(hit.line_start, hit.line_end, query);
    // The read logs its own scope and ERROR; only then is the span left out here.
    auto text = read_snippet_logged(engine, hit.file_path, request);
    if (!text) {
      TOVIK_EVENT(Level::Warn, kEngineLogTarget, "Skipping span that cannot be read",
                  {"file_path", core::lossy_utf8(hit.file_path)}, {"line_start", hit.line_start},
                  {"line_end", hit.line_end}, {"error", core::log::display(text.error().to_string())});
      continue;
    }
    hit.snippet = std::move(*text);
    out.push_back(std::move(hit));
  }
  return out;
}

std::expected<std::vector<SpanHit>, core::AtlasError> search_spans_body(Vurav& engine, std::string_view query,
                                                                        uint64_t limit) {
  const std::string_view trimmed = core::trim_white_space(query);
  if (trimmed.empty() || limit == 0) return std::vector<SpanHit>{};
  if (auto fresh = engine.ensure_indexed(); !fresh) return std::unexpected(std::move(fresh.error()));

  const std::string query_lower = core::to_lower_full(query);
  const uint64_t candidate_limit = std::max(spans::saturating_mul(limit, spans::kCandidatesPerSpan), limit);
  auto candidates = engine.repository().search_artifacts(query, candidate_limit);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  std::shared_ptr<const CallGraph> graph;
  if (spans::is_symbol_query(trimmed) && !candidates->empty()) {
    auto loaded = engine.call_graph();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    graph = std::move(*loaded);
  }

  spans::SpanMerge merge;
  for (size_t rank = 0; rank < candidates->size(); ++rank) {
    const Artifact& artifact = (*candidates)[rank];
    if (!engine.is_file_allowed(engine.project_root() / artifact.file_path)) continue;
    const float score = spans::artifact_score(artifact, query_lower, graph.get());
    merge.add_artifact(artifact, rank, score);
  }

  const uint64_t grep_limit = spans::saturating_mul(candidate_limit, spans::kGrepHitsPerCandidate);
  // The grep's paths stay bytes until the snippets are read, so that every file can be reopened.
  auto grep_files = grep_lines_raw(engine, query, grep_limit, std::nullopt);
  if (!grep_files) return std::unexpected(std::move(grep_files.error()));
  const std::vector<SpanHit> grep_hits = to_span_hits(*grep_files);
  for (size_t i = 0; i < grep_hits.size(); ++i) merge.add_grep(grep_hits[i], i, query_lower);

  std::vector<SpanHit> hits = with_snippets(engine, std::move(merge).ranked(limit), query);
  with_text_paths(hits);
  return hits;
}

}  // namespace

std::expected<std::string, core::AtlasError> Vurav::read_span(std::string_view file_path, uint64_t line_start,
                                                              uint64_t line_end, uint64_t max_bytes) const {
  return read_span_logged(*this, file_path, line_start, line_end, max_bytes);
}

std::expected<std::vector<SpanHit>, core::AtlasError> Vurav::search_spans(std::string_view query, uint64_t limit) {
  core::log::Scope scope(kEngineLogTarget, "search_spans", {{"query", query}, {"limit", limit}});
  auto hits = search_spans_body(*this, query, limit);
  if (!hits) log_error(hits.error());
  return hits;
}

}  // namespace tovik::atlas
