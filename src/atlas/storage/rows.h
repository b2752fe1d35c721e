// Conversions between records and stored rows: the JSON form of list columns, and the readers
// that turn a result row back into an Artifact, ImportEdge or CallEdge. A reader fails only on a
// column of the wrong storage class; unknown enumeration texts and unparsable lists are absorbed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/records/artifact.h"
#include "atlas/records/call_edge.h"
#include "atlas/records/import_edge.h"
#include "atlas/storage/sqlite.h"
#include "atlas/storage/stored_enum.h"
#include "core/atlas_error.h"

namespace tovik::atlas::storage {

/// The 22 columns every artifact-reading statement selects, in record field order.
inline constexpr std::string_view kArtifactColumns =
    "symbol_name, qualified_name, kind, file_path, module_path, signature, docstring, feature, tags, hash, "
    "line_start, line_end, http_method, route_path, router_prefix, direct_dependencies, dependency_chain, "
    "security_dependencies, request_models, response_models, pydantic_fields_summary, pydantic_validators_summary";

/// A list as a compact JSON array of strings, e.g. ["fastapi_route","http_get"].
std::string json_string_list(const std::vector<std::string>& items);

/// A stored list: the strings of a JSON array of strings; any other text gives the empty list.
std::vector<std::string> parse_string_list(std::string_view text);

// Row readers. The error is the row error's text, to be reported under the caller's label.
std::expected<Artifact, std::string> artifact_from_row(const Statement& row);
/// The (qualified name, file path, kind) row of an artifact as an endpoint reference; none when
/// the kind is not endpoint.
std::expected<std::optional<EndpointRef>, std::string> endpoint_ref_from_row(const Statement& row);
std::expected<ImportEdge, std::string> import_edge_from_row(const Statement& row);
std::expected<CallEdge, std::string> call_edge_from_row(const Statement& row);

/// Steps a started artifact statement to its end and maps every row; a step or row failure is
/// `Database` "read_row" and drops the rows read so far. `expected_rows` only sizes the list.
std::expected<std::vector<Artifact>, core::AtlasError> collect_artifacts(Statement& statement,
                                                                         size_t expected_rows = 0);

}  // namespace tovik::atlas::storage
