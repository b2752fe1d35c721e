// SpanHit: one line range of a project file found by the literal grep or by the span search,
// the grep's hits grouped by file, and the JSON form of span lists. The JSON objects are nlohmann objects, whose keys come out sorted, and the
// score is written as the exact 64-bit widening of its 32-bit value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::atlas {

struct SpanHit {
  /// Path relative to the project root as raw bytes, e.g. "app/api/users.py"; may hold bytes
  /// that are not UTF-8 when the file system name does.
  std::string file_path;
  /// First line, counted from 1.
  uint64_t line_start = 0;
  /// Last line, inclusive.
  uint64_t line_end = 0;
  /// Artifact kind text of an index hit, e.g. "async_function"; absent for grep hits.
  std::optional<std::string> kind;
  /// The span's text with its context lines, once filled by the span search.
  std::optional<std::string> snippet;
  /// Ranking score; grep hits carry 0.
  float score = 0.0f;
  /// True for a hit of the line search, false for one that came from an indexed artifact.
  bool is_grep = false;

  bool operator==(const SpanHit&) const = default;
};

/// The grep hits of one file: the numbers of its lines that matched, in order. Each line stands
/// for the `SpanHit` of that line alone, with `is_grep` true, score 0 and no kind or snippet.
struct FileLineHits {
  /// As `SpanHit::file_path`.
  std::string file_path;
  std::vector<uint64_t> lines;

  bool operator==(const FileLineHits&) const = default;
};

/// The span hits `files` stand for, file by file and line by line.
std::vector<SpanHit> to_span_hits(const std::vector<FileLineHits>& files);

/// Why a span list could not become JSON.
struct SpanJsonError {
  /// e.g. "path contains invalid UTF-8 characters".
  std::string message;
};

inline constexpr const char* kInvalidPathUtf8 = "path contains invalid UTF-8 characters";

/// One object per hit with the keys evidence_type, file_path, kind, line_end, line_start, score
/// and snippet; a `file_path` that is not valid UTF-8 fails the whole list.
std::expected<nlohmann::json, SpanJsonError> spans_to_json(const std::vector<SpanHit>& hits);

/// Sets "score" of `object` to `score` widened to double, or null when it is NaN or infinite.
void serialize_score(nlohmann::json& object, float score);

}  // namespace tovik::atlas
