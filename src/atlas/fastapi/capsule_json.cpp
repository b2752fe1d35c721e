// Writing the capsule as a JSON value. Absent texts are null, counts and lines unsigned integers.
#include "atlas/fastapi/capsule_json.h"

#include <optional>

#include "atlas/records/json_fields.h"
#include "atlas/records/span_hit.h"
#include "core/text.h"

namespace tovik::atlas::fastapi {
namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json span_json(const CapsuleSpan& span) {
  nlohmann::json object = nlohmann::json::object();
  object["file_path"] = span.file_path;
  serialize_uint_field(object, "start_line", span.start_line);
  serialize_uint_field(object, "end_line", span.end_line);
  object["kind"] = span.kind;
  object["symbol"] = optional_text(span.symbol);
  object["hash"] = optional_text(span.hash);
  object["snippet"] = optional_text(span.snippet);
  return object;
}

// True when every string of `value`, keys included, is valid UTF-8.
bool valid_texts(const nlohmann::json& value) {
  if (value.is_string()) return core::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const nlohmann::json& element : value) {
      if (!valid_texts(element)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!core::is_valid_utf8(key) || !valid_texts(member)) return false;
    }
  }
  return true;
}

}  // namespace

void serialize_capsule_items(nlohmann::json& object, std::string_view key, const std::vector<CapsuleItem>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const CapsuleItem& item : items) {
    nlohmann::json entry = nlohmann::json::object();
    entry["span"] = span_json(item.span);
    entry["evidence"] = item.evidence;
    serialize_score(entry, item.score);
    array.push_back(std::move(entry));
  }
  object[std::string(key)] = std::move(array);
}

std::expected<nlohmann::json, FastapiJsonError> truth_capsule_to_json(const TruthCapsule& capsule) {
  nlohmann::json object = nlohmann::json::object();
  object["capsule_id"] = capsule.capsule_id;
  object["resolved_by"] = capsule.resolved_by;
  object["mode"] = capsule.mode;
  object["strict"] = capsule.strict;
  object["is_partial"] = capsule.is_partial;

  nlohmann::json endpoint = nlohmann::json::object();
  endpoint["method"] = optional_text(capsule.endpoint.method);
  endpoint["path_template"] = optional_text(capsule.endpoint.path_template);
  endpoint["operation_id"] = optional_text(capsule.endpoint.operation_id);
  endpoint["handler_qualified_name"] = capsule.endpoint.handler_qualified_name;
  object["endpoint"] = std::move(endpoint);

  const CapsuleGroups& g = capsule.groups;
  nlohmann::json groups = nlohmann::json::object();
  serialize_capsule_items(groups, "route_wiring", g.route_wiring);
  serialize_capsule_items(groups, "handler", g.handler);
  serialize_capsule_items(groups, "dependencies", g.dependencies);
  serialize_capsule_items(groups, "middleware", g.middleware);
  serialize_capsule_items(groups, "exceptions", g.exceptions);
  serialize_capsule_items(groups, "schemas", g.schemas);
  serialize_capsule_items(groups, "call_slice", g.call_slice);
  serialize_capsule_items(groups, "tests", g.tests);
  object["groups"] = std::move(groups);

  nlohmann::json unresolved = nlohmann::json::array();
  for (const UnresolvedEdge& edge : capsule.unresolved) {
    nlohmann::json entry = nlohmann::json::object();
    entry["kind"] = edge.kind;
    entry["detail"] = edge.detail;
    entry["location"] = optional_text(edge.location);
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

  if (!valid_texts(object)) return std::unexpected(FastapiJsonError{kInvalidTextUtf8});
  return object;
}

}  // namespace tovik::atlas::fastapi
