// Grep hits as spans, and the JSON form of span lists. Building values can throw only
// std::bad_alloc, which the Python boundary turns into MemoryError; everything else is checked
// before it reaches the JSON model.
#include <cmath>

#include "atlas/records/json_fields.h"
#include "atlas/records/span_hit.h"
#include "core/text.h"

namespace tovik::atlas {

void serialize_score(nlohmann::json& object, float score) {
  if (object.is_null()) object = nlohmann::json::object();
  if (!object.is_object()) return;
  if (std::isfinite(score)) {
    object["score"] = static_cast<double>(score);
  } else {
    object["score"] = nullptr;
  }
}

std::vector<SpanHit> to_span_hits(const std::vector<FileLineHits>& files) {
  std::vector<SpanHit> hits;
  for (const FileLineHits& file : files) {
    for (uint64_t line : file.lines) {
      hits.push_back(SpanHit{file.file_path, line, line, std::nullopt, std::nullopt, 0.0f, true});
    }
  }
  return hits;
}

std::expected<nlohmann::json, SpanJsonError> spans_to_json(const std::vector<SpanHit>& hits) {
  nlohmann::json array = nlohmann::json::array();
  for (const SpanHit& hit : hits) {
    if (!core::is_valid_utf8(hit.file_path)) return std::unexpected(SpanJsonError{kInvalidPathUtf8});
    nlohmann::json object = nlohmann::json::object();
    object["evidence_type"] = hit.is_grep ? "grep" : "artifact";
    object["file_path"] = hit.file_path;
    object["kind"] = hit.kind ? nlohmann::json(*hit.kind) : nlohmann::json(nullptr);
    serialize_uint_field(object, "line_end", hit.line_end);
    serialize_uint_field(object, "line_start", hit.line_start);
    serialize_score(object, hit.score);
    object["snippet"] = hit.snippet ? nlohmann::json(*hit.snippet) : nlohmann::json(nullptr);
    array.push_back(std::move(object));
  }
  return array;
}

}  // namespace tovik::atlas
