// Artifact: one indexed definition (function, class, endpoint, model...), one row of the
// `artifacts` table, keyed by its unique qualified name. ArtifactKind names what it is and is
// stored as a fixed lower-case text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::atlas {

enum class ArtifactKind : uint8_t {
  Function = 0,
  AsyncFunction = 1,
  Class = 2,
  Method = 3,
  Endpoint = 4,
  Contract = 5,
  Model = 6,
  Constant = 7,
  TypeAlias = 8,
};

/// Every kind, in kind order.
inline constexpr ArtifactKind kAllArtifactKinds[] = {
    ArtifactKind::Function, ArtifactKind::AsyncFunction, ArtifactKind::Class,
    ArtifactKind::Method,   ArtifactKind::Endpoint,      ArtifactKind::Contract,
    ArtifactKind::Model,    ArtifactKind::Constant,      ArtifactKind::TypeAlias,
};

/// The stored and displayed text of a kind, e.g. "async_function".
std::string_view artifact_kind_text(ArtifactKind kind);

struct Artifact {
  /// The definition's simple name, e.g. "get_user".
  std::string symbol_name;
  /// Module path, ".", bare name, e.g. "app.api.users.get_user"; unique in the index.
  std::string qualified_name;
  ArtifactKind kind = ArtifactKind::Function;
  /// File relative to the project root, e.g. "app/api/users.py".
  std::string file_path;
  /// Dotted module of the file, e.g. "app.api.users".
  std::string module_path;
  /// e.g. "get_user(user_id, db)".
  std::optional<std::string> signature;
  std::optional<std::string> docstring;
  /// Feature name taken from the path, e.g. "payments".
  std::optional<std::string> feature;
  /// e.g. {"fastapi_route", "http_get"}.
  std::vector<std::string> tags;
  /// Content hash; the scan leaves it absent.
  std::optional<std::string> hash;
  /// First line, 1-based.
  int64_t line_start = 0;
  /// Last line, inclusive.
  int64_t line_end = 0;
  /// HTTP verb of an endpoint, e.g. "GET".
  std::optional<std::string> http_method;
  /// Route path of an endpoint, e.g. "/users/{user_id}".
  std::optional<std::string> route_path;
  /// Prefix of the router the endpoint hangs on, when known, e.g. "/api".
  std::optional<std::string> router_prefix;
  /// Names passed to Depends/Security in the signature.
  std::vector<std::string> direct_dependencies;
  /// The transitive dependency chain resolved by the scan.
  std::vector<std::string> dependency_chain;
  /// The dependencies that guard the endpoint.
  std::vector<std::string> security_dependencies;
  /// Pydantic models taken as request bodies.
  std::vector<std::string> request_models;
  /// Pydantic models returned.
  std::vector<std::string> response_models;
  /// JSON document describing a model's fields.
  std::optional<std::string> pydantic_fields_summary;
  /// JSON document describing a model's validators.
  std::optional<std::string> pydantic_validators_summary;

  bool operator==(const Artifact&) const = default;
};

/// What the function impact reads of an endpoint artifact: its qualified name and its file.
struct EndpointRef {
  std::string qualified_name;
  std::string file_path;

  bool operator==(const EndpointRef&) const = default;
};

}  // namespace tovik::atlas
