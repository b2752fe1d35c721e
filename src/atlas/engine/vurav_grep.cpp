// Vurav::grep_spans: the literal line search over the project's Python files. Each file is read
// whole and searched as one buffer; a file that cannot be opened or read is skipped with a
// warning, so one odd file never hides the hits of all the others, and the lines of a file that
// are not UTF-8 are searched as they are shown, with U+FFFD, after a warning that names the file.
#include <variant>

#include <fmt/format.h>

#include "atlas/engine/raw_grep.h"
#include "atlas/walk/checked_open.h"
#include "core/file_read.h"
#include "atlas/spans/grep.h"
#include "atlas/spans/project_files.h"
#include "atlas/walk/walker.h"
#include "core/unicode_text.h"
#include "atlas/engine/vurav.h"
#include "core/logging.h"
#include "core/text.h"

namespace tovik::atlas {
namespace {

using core::log::Level;

void warn_skipped(const std::filesystem::path& path, const core::AtlasError& error) {
  TOVIK_EVENT(Level::Warn, kEngineLogTarget, "Skipping file that cannot be searched",
              {"path", core::log::display(core::path_text(path))},
              {"error", core::log::display(error.to_string())});
}

std::expected<std::vector<FileLineHits>, core::AtlasError> grep_body(const Vurav& engine, std::string_view query,
                                                                     uint64_t limit,
                                                                     const std::optional<std::string>& path_glob) {
  std::vector<FileLineHits> found;
  if (core::trim_white_space(query).empty() || limit == 0) return found;
  std::optional<walk::Glob> glob;
  if (path_glob) {
    auto compiled = spans::compile_user_glob(engine.project_root(), *path_glob);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    glob = std::move(*compiled);
  }
  // Every file searched is opened, and the size of the opened file is the one the limit judges.
  const uint64_t max_file_size = engine.config().atlas.max_file_size;
  auto files =
      walk::find_project_python_files(engine.project_root(), engine.config().atlas, walk::SizeCheck::ByCaller);
  if (!files) return std::unexpected(std::move(files.error()));

  const spans::LiteralSearcher searcher{std::string(query)};
  walk::CheckedOpener opener(engine.project_root(), engine.config().security);
  std::string buffer;
  std::vector<uint64_t> lines;
  uint64_t hit_count = 0;
  for (const std::filesystem::path& path : *files) {
    std::string relative = spans::relative_to_root(engine.project_root(), path);
    if (glob && !glob->matches(relative)) continue;
    // The access check judges the file that was opened, and only that descriptor is read.
    auto opened = opener.open(path);
    if (!opened) {
      if (const auto* io = std::get_if<core::IoError>(&opened.error())) warn_skipped(path, core::AtlasError::io(*io));
      continue;
    }
    if (!walk::within_size_limit(path.native(), opened->size, max_file_size)) continue;
    if (auto read = core::read_rest(opened->fd.get(), opened->size, buffer); !read) {
      warn_skipped(path, core::AtlasError::io(read.error()));
      continue;
    }
    lines.clear();
    const uint64_t wanted = limit - hit_count;
    const uint64_t undecodable =
        searcher.find_lines(buffer, wanted > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(wanted), lines);
    if (undecodable != 0) {
      TOVIK_EVENT(Level::Warn, kEngineLogTarget, "Searching lines that are not UTF-8 with U+FFFD for the invalid bytes",
                  {"path", core::log::display(core::path_text(path))}, {"line", undecodable});
    }
    if (lines.empty()) continue;
    hit_count += lines.size();
    found.push_back(FileLineHits{std::move(relative), lines});
    if (hit_count >= limit) break;
  }
  return found;
}

void make_text(std::string& path) {
  if (!core::is_valid_utf8(path)) path = core::lossy_utf8(path);
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", core::log::debug_text(*text)) : std::string("None");
}

}  // namespace

std::expected<std::vector<FileLineHits>, core::AtlasError> grep_lines_raw(const Vurav& engine, std::string_view query,
                                                                          uint64_t limit,
                                                                          const std::optional<std::string>& path_glob) {
  core::log::Scope scope(kEngineLogTarget, "grep_spans",
                         {{"path_glob", core::log::display(debug_optional(path_glob))},
                          {"query", query},
                          {"limit", limit}});
  auto hits = grep_body(engine, query, limit, path_glob);
  if (!hits) {
    TOVIK_EVENT(Level::Error, kEngineLogTarget, "", {"error", core::log::display(hits.error().to_string())});
  }
  return hits;
}

void with_text_paths(std::vector<SpanHit>& hits) {
  for (SpanHit& hit : hits) make_text(hit.file_path);
}

void with_text_paths(std::vector<FileLineHits>& files) {
  for (FileLineHits& file : files) make_text(file.file_path);
}

std::expected<std::vector<FileLineHits>, core::AtlasError> Vurav::grep_lines(
    std::string_view query, uint64_t limit, const std::optional<std::string>& path_glob) const {
  auto files = grep_lines_raw(*this, query, limit, path_glob);
  if (files) with_text_paths(*files);
  return files;
}

std::expected<std::vector<SpanHit>, core::AtlasError> Vurav::grep_spans(
    std::string_view query, uint64_t limit, const std::optional<std::string>& path_glob) const {
  auto files = grep_lines(query, limit, path_glob);
  if (!files) return std::unexpected(std::move(files.error()));
  return to_span_hits(*files);
}

}  // namespace tovik::atlas
