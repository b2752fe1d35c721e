// Writing the capsule as a JSON value. Absent texts are null, counts and lines unsigned integers.
#include "atlas/fastapi/capsule_json.h"

#include <optional>

#include "atlas/fastapi/scaling_json_fields.h"
#include "atlas/records/json_fields.h"
#include "atlas/records/span_hit.h"

namespace tovik::atlas::fastapi {
namespace {

// Builds one span object; symbol, hash and snippet become null when absent, so spans made by
// item_from_artifact always carry a null snippet.
nlohmann::json span_json(const CapsuleSpan& span) {
  nlohmann::json object = nlohmann::json::object();
  object["file_path"] = span.file_path;
  serialize_uint_field(object, "start_line", span.start_line);
  serialize_uint_field(object, "end_line", span.end_line);
  object["kind"] = span.kind;
  serialize_optional_str_field(object, "symbol", span.symbol);
  serialize_optional_str_field(object, "hash", span.hash);
  serialize_optional_str_field(object, "snippet", span.snippet);
  return object;
}

}  // namespace

// An empty group still writes an empty array under its key, so every group key is present in the
// output; any earlier value under `key` is replaced.
void serialize_capsule_items(nlohmann::json& object, std::string_view key, const std::vector<CapsuleItem>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const CapsuleItem& item : items) {
    nlohmann::json entry = nlohmann::json::object();
    entry["span"] = span_json(item.span);
    entry["evidence"] = item.evidence;
    // The score goes through serialize_score rather than a plain assignment, so it is written as
    // the widened single-precision value and never re-rounded.
    serialize_score(entry, item.score);
    array.push_back(std::move(entry));
  }
  object[std::string(key)] = std::move(array);
}

// No text is checked while the object is built; checked_texts inspects the finished value once, so
// one bad text anywhere in it refuses the whole capsule.
std::expected<nlohmann::json, FastapiJsonError> truth_capsule_to_json(const TruthCapsule& capsule) {
  nlohmann::json object = nlohmann::json::object();
  object["capsule_id"] = capsule.capsule_id;
  object["resolved_by"] = capsule.resolved_by;
  object["mode"] = capsule.mode;
  object["strict"] = capsule.strict;
  object["is_partial"] = capsule.is_partial;

  // Of the endpoint fields only handler_qualified_name is always a string; method, path_template
  // and operation_id come out as null when the endpoint lacks them.
  nlohmann::json endpoint = nlohmann::json::object();
  serialize_optional_str_field(endpoint, "method", capsule.endpoint.method);
  serialize_optional_str_field(endpoint, "path_template", capsule.endpoint.path_template);
  serialize_optional_str_field(endpoint, "operation_id", capsule.endpoint.operation_id);
  endpoint["handler_qualified_name"] = capsule.endpoint.handler_qualified_name;
  object["endpoint"] = std::move(endpoint);

  const CapsuleGroups& g = capsule.groups;
  nlohmann::json groups = nlohmann::json::object();
  // All eight groups are written on every call, in whatever state the capsule holds them, so a
  // group with no evidence appears as [].
  serialize_capsule_items(groups, "route_wiring", g.route_wiring);
  serialize_capsule_items(groups, "handler", g.handler);
  serialize_capsule_items(groups, "dependencies", g.dependencies);
  serialize_capsule_items(groups, "middleware", g.middleware);
  serialize_capsule_items(groups, "exceptions", g.exceptions);
  serialize_capsule_items(groups, "schemas", g.schemas);
  serialize_capsule_items(groups, "call_slice", g.call_slice);
  serialize_capsule_items(groups, "tests", g.tests);
  object["groups"] = std::move(groups);

  // Unresolved edges stay in capsule order because they form an array; a missing location is null.
  nlohmann::json unresolved = nlohmann::json::array();
  for (const UnresolvedEdge& edge : capsule.unresolved) {
    nlohmann::json entry = nlohmann::json::object();
    entry["kind"] = edge.kind;
    entry["detail"] = edge.detail;
    serialize_optional_str_field(entry, "location", edge.location);
    unresolved.push_back(std::move(entry));
  }
  object["unresolved"] = std::move(unresolved);

  nlohmann::json stats = nlohmann::json::object();
  serialize_uint_field(stats, "elapsed_ms", capsule.stats.elapsed_ms);
  serialize_uint_field(stats, "db_queries", capsule.stats.db_queries);
  serialize_uint_field(stats, "files_read", capsule.stats.files_read);
  serialize_uint_field(stats, "files_parsed", capsule.stats.files_parsed);
  stats["cache_hit"] = capsule.stats.cache_hit;
  object["stats"] = std::move(stats);

  // Returns the error from checked_texts in place of the object when a text fails.
  return checked_texts(std::move(object));
}

}  // namespace tovik::atlas::fastapi
