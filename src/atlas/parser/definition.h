// Definition: one extracted module-level function, class, method or upper-case module constant,
// with its lines, signature, docstring, decorator tags, FastAPI roles and routing facts,
// parameters and pydantic summaries. DefinitionKind says which of the four it is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/parser/fastapi_role.h"
#include "atlas/parser/parameter.h"

namespace tovik::atlas::parser {

enum class DefinitionKind : uint8_t {
  Function = 0,
  Class = 1,
  /// A function defined directly in the body of a class.
  Method = 2,
  /// An upper-case module-level assignment such as MAX_RETRIES = 3.
  Constant = 3,
  /// The FastAPI analyses' name for a constant.
  Assignment = Constant,
};

/// The tag a pydantic model class carries.
inline constexpr std::string_view kPydanticModelTag = "pydantic_model";

struct Definition {
  /// The bare name: a method carries no class prefix, e.g. "handle".
  std::string name;
  /// Dotted path of the enclosing classes of a method or nested class, e.g. "Outer.Inner";
  /// empty at module level.
  std::string class_path;
  DefinitionKind kind = DefinitionKind::Function;
  /// First line, 1-based.
  uint64_t line_start = 0;
  /// Last line, inclusive; a constant's first line.
  uint64_t line_end = 0;
  bool is_async = false;
  /// The body holds a yield or yield from outside nested functions and classes.
  bool contains_yield = false;
  /// Functions and methods: name and plain positional parameters, e.g. "get(self, item_id, q)".
  std::optional<std::string> signature;
  /// Trimmed docstring of a function, method or class.
  std::optional<std::string> docstring;
  /// Decorator tags in decorator order, e.g. {"http_get", "fastapi_route", "router_app"}; a class
  /// with a pydantic base ends with "pydantic_model".
  std::vector<std::string> tags;
  /// Classes: the base names, last component only ("pydantic.BaseModel" gives "BaseModel").
  std::vector<std::string> bases;
  std::vector<Parameter> parameters;
  std::vector<FastapiRole> fastapi_roles;
  /// The first positional string of the last called decorator that has one, e.g. "/items".
  std::optional<std::string> route_path;
  /// Prefix of the router the function is registered on, e.g. "/api/items".
  std::optional<std::string> router_prefix;
  /// Route handlers: pydantic models of this module named by plain parameters' annotations.
  std::vector<std::string> request_models;
  /// Texts of the response_model= keywords of route decorators, e.g. "List[Item]".
  std::vector<std::string> response_models;
  /// Pydantic models: compact JSON array of {"name","type_expr","has_default"}.
  std::optional<std::string> pydantic_fields_summary;
  /// Pydantic models: compact JSON array of {"name","kind","fields","mode"}.
  std::optional<std::string> pydantic_validators_summary;
  /// Classes: annotated assignments directly in the body.
  std::optional<uint64_t> field_count;
  /// Classes: methods directly in the body that carry a validator decorator.
  std::optional<uint64_t> validator_count;

  bool has_tag(std::string_view tag) const { return std::ranges::find(tags, tag) != tags.end(); }
  /// Name used by the FastAPI analyses for `contains_yield`.
  bool has_yield() const { return contains_yield; }
  /// The field count of a pydantic model class; absent for every other definition.
  std::optional<uint64_t> pydantic_field_count() const {
    return has_tag(kPydanticModelTag) ? field_count : std::nullopt;
  }
  /// The validator count of a pydantic model class; absent for every other definition.
  std::optional<uint64_t> pydantic_validator_count() const {
    return has_tag(kPydanticModelTag) ? validator_count : std::nullopt;
  }
};

}  // namespace tovik::atlas::parser
