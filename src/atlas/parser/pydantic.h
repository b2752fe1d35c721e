// Pydantic model summaries: compact JSON texts describing a model class's annotated fields and its
// validator methods, built from the class body's syntax alone.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>

#include "atlas/parser/node_access.h"

namespace tovik::atlas::parser {

/// True when one tag is exactly "pydantic_model".
bool has_pydantic_tag(std::span<const std::string> tags);

/// [{"name":..,"type_expr":..|null,"has_default":..}] sorted by name; absent without fields.
Result<std::optional<std::string>> summarize_pydantic_fields(PyObject* class_node);

/// [{"name":..,"kind":..,"fields":[..],"mode":..|null}] sorted by name, kind, mode; absent
/// without validators.
Result<std::optional<std::string>> summarize_pydantic_validators(PyObject* class_node);

/// `text` as a compact JSON string: quote, backslash and control characters escaped, everything
/// else as its UTF-8 bytes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tovik::atlas::parser
