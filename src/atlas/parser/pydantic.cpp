// Pydantic summaries. The JSON is written by hand: the texts are stored and compared byte for byte,
// so key order, escaping and the absence of blanks are fixed here rather than left to a library.
#include "atlas/parser/pydantic.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <vector>

#include "atlas/parser/definition.h"
#include "atlas/parser/expr_text.h"

namespace tovik::atlas::parser {
namespace {

// The decorator names that count as validators. A plain or attribute decorator must match one
// exactly, and a called one by the last dotted part of its function, so "pydantic.field_validator"
// matches "field_validator".
constexpr std::array<std::string_view, 3> kValidatorKinds = {"field_validator", "model_validator", "validator"};

// One annotated assignment in a class body. type_expr is absent when there is no annotation or it
// renders as empty text; has_default records whether a value was assigned.
struct FieldSummary {
  std::string name;
  std::optional<std::string> type_expr;
  bool has_default = false;
};

// One validator decorator on a method. A method with two such decorators gives two records. fields
// holds the sorted string arguments, and mode holds the first string mode= value.
struct ValidatorSummary {
  std::string name;
  std::string kind;
  std::vector<std::string> fields;
  std::optional<std::string> mode;
};

// Writes null for an absent value so every key is always present and each text keeps the same
// shape.
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// The field name of an annotated assignment's target: its id, else its attr.
std::optional<std::string> field_name(PyObject* statement) {
  const AttrNames& n = attr_names();
  PyRef target = attr(statement, n.target);
  if (!target) return std::nullopt;
  // `x: int` has a Name target and gives "x" from id; `self.x: int` has an Attribute target and
  // gives "x" from attr. Any other target gives nothing.
  if (auto id = optional_str_attr(target.get(), n.id)) return id;
  return optional_str_attr(target.get(), n.attr);
}

Result<std::optional<FieldSummary>> field_summary(PyObject* statement) {
  const AttrNames& n = attr_names();
  using Out = std::optional<FieldSummary>;
  auto name = field_name(statement);
  // A target with no readable name, such as a subscript, is skipped without an error.
  if (!name) return Out();
  FieldSummary field{std::move(*name), std::nullopt, false};
  PyRef annotation = attr(statement, n.annotation);
  if (annotation && annotation.get() != Py_None) {
    auto text = expr_to_string(annotation.get());
    if (!text) return std::unexpected(std::move(text.error()));
    // Empty text stays absent, so the JSON shows null rather than "".
    if (!text->empty()) field.type_expr = std::move(*text);
  }
  PyRef value = attr(statement, n.value);
  // The value is None only when nothing is assigned, so `x: int = 0` gives true and `x: int` gives
  // false.
  field.has_default = value && value.get() != Py_None;
  return Out(std::move(field));
}

// The validator kind a decorator names, or absent.
Result<std::optional<std::string>> validator_kind(PyObject* decorator) {
  const AttrNames& n = attr_names();
  using Out = std::optional<std::string>;
  auto kind = node_kind(decorator);
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::optional<std::string> name;
  // A bare `@field_validator` or `@pydantic.validator` also counts, but with no fields and no
  // mode, because only a Call gets fill_call_details.
  switch (*kind) {
    case NodeKind::Name:
      name = optional_str_attr(decorator, n.id);
      break;
    case NodeKind::Attribute:
      name = optional_str_attr(decorator, n.attr);
      break;
    case NodeKind::Call: {
      PyRef func = attr(decorator, n.func);
      // A call without a readable func is taken as not a validator, not as an error.
      if (!func) return Out();
      auto dotted = dotted_name(func.get());
      if (!dotted) return std::unexpected(std::move(dotted.error()));
      const size_t dot = dotted->text.rfind('.');
      name = dot == std::string::npos ? std::move(dotted->text) : dotted->text.substr(dot + 1);
      break;
    }
    default:
      return Out();
  }
  // Any other name, such as `property`, gives no validator.
  if (!name || std::ranges::find(kValidatorKinds, *name) == kValidatorKinds.end()) return Out();
  return name;
}

// The string arguments and the mode= text of a called validator decorator.
Result<void> fill_call_details(PyObject* call, ValidatorSummary& summary) {
  const AttrNames& n = attr_names();
  PyRef args = attr(call, n.args);
  // Non-string arguments are skipped. Sorting makes `("b", "a")` and `("a", "b")` both give
  // ["a","b"]; duplicates are kept.
  if (is_list(args.get())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); ++i) {
      auto text = constant_str(PyList_GET_ITEM(args.get(), i));
      if (!text) return std::unexpected(std::move(text.error()));
      if (*text) summary.fields.push_back(std::move(**text));
    }
    std::ranges::sort(summary.fields);
  }
  PyRef keywords = attr(call, n.keywords);
  if (!is_list(keywords.get())) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keywords.get()); ++i) {
    PyObject* keyword = PyList_GET_ITEM(keywords.get(), i);
    // A keyword with no readable name, such as `**opts`, compares unequal and is skipped.
    if (optional_str_attr(keyword, n.arg) != "mode") continue;
    PyRef value = attr(keyword, n.value);
    if (!value) continue;
    auto mode = constant_str(value.get());
    if (!mode) return std::unexpected(std::move(mode.error()));
    // The first mode= with a string constant wins. A non-string mode leaves the search going.
    if (*mode) {
      summary.mode = std::move(*mode);
      return {};
    }
  }
  return {};
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

bool has_pydantic_tag(std::span<const std::string> tags) {
  // Exact byte comparison, with no case folding or trimming.
  return std::ranges::find(tags, kPydanticModelTag) != tags.end();
}

Result<std::optional<std::string>> summarize_pydantic_fields(PyObject* class_node) {
  using Out = std::optional<std::string>;
  PyRef body = attr(class_node, attr_names().body);
  // A body that is not a list is treated the same as a class with no fields.
  if (!is_list(body.get())) return Out();
  std::vector<FieldSummary> fields;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    PyObject* statement = PyList_GET_ITEM(body.get(), i);
    auto kind = node_kind(statement);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Only annotated assignments directly in the class body count. Plain assignments and nested
    // blocks are ignored.
    if (*kind != NodeKind::AnnAssign) continue;
    auto field = field_summary(statement);
    if (!field) return std::unexpected(std::move(field.error()));
    if (*field) fields.push_back(std::move(**field));
  }
  // Absent rather than "[]", so a class with no fields stores no text.
  if (fields.empty()) return Out();
  // A stable sort keeps repeated names in body order.
  std::ranges::stable_sort(fields, {}, &FieldSummary::name);

  std::string json = "[";
  for (const FieldSummary& field : fields) {
    // json holds only "[" until the first element is written, so every later element is preceded
    // by a comma.
    if (json.size() > 1) json += ',';
    json += "{\"name\":";
    append_json_string(json, field.name);
    json += ",\"type_expr\":";
    append_optional(json, field.type_expr);
    json += ",\"has_default\":";
    json += field.has_default ? "true" : "false";
    json += '}';
  }
  json += ']';
  return Out(std::move(json));
}

Result<std::optional<std::string>> summarize_pydantic_validators(PyObject* class_node) {
  const AttrNames& n = attr_names();
  using Out = std::optional<std::string>;
  PyRef body = attr(class_node, n.body);
  if (!is_list(body.get())) return Out();
  std::vector<ValidatorSummary> validators;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    PyObject* statement = PyList_GET_ITEM(body.get(), i);
    auto kind = node_kind(statement);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Only methods directly in the class body are checked, both plain and async.
    if (*kind != NodeKind::FunctionDef && *kind != NodeKind::AsyncFunctionDef) continue;
    auto method = optional_str_attr(statement, n.name);
    if (!method) continue;
    PyRef decorators = attr(statement, n.decorator_list);
    if (!is_list(decorators.get())) continue;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(decorators.get()); ++j) {
      PyObject* decorator = PyList_GET_ITEM(decorators.get(), j);
      auto validator = validator_kind(decorator);
      if (!validator) return std::unexpected(std::move(validator.error()));
      if (!*validator) continue;
      // The method name is copied, not moved, because later decorators on the same method need it
      // too.
      ValidatorSummary summary{*method, std::move(**validator), {}, std::nullopt};
      auto decorator_kind = node_kind(decorator);
      if (!decorator_kind) return std::unexpected(std::move(decorator_kind.error()));
      // Call details are read only for a called decorator.
      if (*decorator_kind == NodeKind::Call) {
        if (auto r = fill_call_details(decorator, summary); !r) return std::unexpected(std::move(r.error()));
      }
      validators.push_back(std::move(summary));
    }
  }
  // Absent rather than "[]", as with fields.
  if (validators.empty()) return Out();
  // Absent mode sorts before any text, as std::optional's ordering has it.
  std::ranges::stable_sort(validators, [](const ValidatorSummary& a, const ValidatorSummary& b) {
    // fields is not part of the key, so records equal in name, kind and mode stay in body order.
    return std::tie(a.name, a.kind, a.mode) < std::tie(b.name, b.kind, b.mode);
  });

  std::string json = "[";
  for (const ValidatorSummary& validator : validators) {
    if (json.size() > 1) json += ',';
    json += "{\"name\":";
    append_json_string(json, validator.name);
    json += ",\"kind\":";
    append_json_string(json, validator.kind);
    json += ",\"fields\":[";
    // The fields are already sorted by fill_call_details, so they are written in that order.
    for (size_t k = 0; k < validator.fields.size(); ++k) {
      if (k > 0) json += ',';
      append_json_string(json, validator.fields[k]);
    }
    json += "],\"mode\":";
    append_optional(json, validator.mode);
    json += '}';
  }
  json += ']';
  return Out(std::move(json));
}

}  // namespace tovik::atlas::parser
