// Definition records. A method is a function directly in a class body; bodies of functions are
// never entered, so nested functions and classes inside them are not definitions of the module.
#include "atlas/parser/definitions.h"

#include <algorithm>

#include <fmt/format.h>

#include "atlas/parser/calls.h"
#include "atlas/parser/decorators.h"
#include "atlas/parser/expr_text.h"
#include "atlas/parser/parameters.h"
#include "atlas/parser/pydantic.h"
#include "atlas/parser/text_rules.h"
#include "core/unicode_text.h"

namespace tovik::atlas::parser {
namespace {

// A router tag such as "router_app" names the router a function is registered on;
// router_name_from_tags strips this prefix to get "app" for the lookup in facts.router_prefixes.
constexpr std::string_view kRouterTagPrefix = "router_";
// Matched against base names that base_names has already cut to their last component, so both
// "BaseModel" and "pydantic.BaseModel" make collect_class append the pydantic model tag.
constexpr std::string_view kPydanticBases[] = {"BaseModel", "BaseSettings", "BaseConfig"};

// Name, first and last line shared by classes and functions; `end_lineno` falls back to `lineno`.
Result<void> read_header(PyObject* node, Definition& out) {
  // name and lineno are required, and a missing one returns that lookup's error; `out` is written
  // only after both have been read.
  const AttrNames& n = attr_names();
  auto name = get_str_attr(node, n.name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto line = get_int_attr(node, n.lineno);
  if (!line) return std::unexpected(std::move(line.error()));
  out.name = std::move(*name);
  out.line_start = static_cast<uint64_t>(*line);
  // A missing end_lineno is not an error: the definition then spans one line, e.g. lineno 12 gives
  // line_start 12 and line_end 12.
  auto end = get_int_attr(node, n.end_lineno);
  out.line_end = end ? static_cast<uint64_t>(*end) : out.line_start;
  return {};
}

// Reads only arguments.args, so positional-only parameters, *args, keyword-only parameters,
// **kwargs, annotations and defaults are all left out: "def get(self, item_id: int, *, q=None)"
// gives "get(self, item_id)".
std::string signature_of(PyObject* arguments, const std::string& name) {
  PyRef args = attr(arguments, attr_names().args);
  std::string out = name + "(";
  // When args is not a list the signature is just the name with empty parentheses, e.g. "get()".
  if (is_list(args.get())) {
    bool first = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); ++i) {
      auto arg = str_view(attr(PyList_GET_ITEM(args.get(), i), attr_names().arg).get());
      // A parameter whose name can't be read as a string is skipped without leaving a stray ", ",
      // because `first` flips only after a name has been written.
      if (!arg) continue;
      if (!first) out += ", ";
      out += *arg;
      first = false;
    }
  }
  out += ')';
  return out;
}

// Texts of the response_model= keywords of called route decorators (obj.<verb>(...)), each once.
Result<std::vector<std::string>> response_models(PyObject* function) {
  const AttrNames& n = attr_names();
  std::vector<std::string> out;
  PyRef decorators = attr(function, n.decorator_list);
  if (!is_list(decorators.get())) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators.get()); ++i) {
    PyObject* decorator = PyList_GET_ITEM(decorators.get(), i);
    auto kind = node_kind(decorator);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Only called decorators of the form obj.<verb>(...) count: "@app.get(...)" qualifies, while a
    // bare "@app.get" or a plain "@get(...)" never does.
    if (*kind != NodeKind::Call) continue;
    PyRef func = attr(decorator, n.func);
    if (!func) continue;
    auto func_kind = node_kind(func.get());
    if (!func_kind) return std::unexpected(std::move(func_kind.error()));
    if (*func_kind != NodeKind::Attribute) continue;
    auto attribute = optional_str_attr(func.get(), n.attr);
    if (!attribute || !http_verb(*attribute)) continue;
    PyRef keywords = attr(decorator, n.keywords);
    if (!is_list(keywords.get())) continue;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(keywords.get()); ++j) {
      PyObject* keyword = PyList_GET_ITEM(keywords.get(), j);
      // A **kwargs entry has no keyword name, so it never equals "response_model" and is skipped.
      if (optional_str_attr(keyword, n.arg) != "response_model") continue;
      PyRef value = attr(keyword, n.value);
      if (!value || value.get() == Py_None) continue;
      auto text = expr_to_string(value.get());
      if (!text) return std::unexpected(std::move(text.error()));
      // Empty texts are dropped; expr_to_string renders a call as nothing, for instance. A model
      // that appears on two route decorators is kept once, in first-seen order.
      if (!text->empty() && std::ranges::find(out, *text) == out.end()) out.push_back(std::move(*text));
    }
  }
  return out;
}

// Only Name and Attribute bases give a name, the attribute's last part for the latter; a
// subscripted base such as Generic[T] or a called base gives nothing. Keyword bases like
// metaclass= live in keywords, not bases.
Result<std::vector<std::string>> base_names(PyObject* class_node) {
  const AttrNames& n = attr_names();
  std::vector<std::string> out;
  PyRef bases = attr(class_node, n.bases);
  if (!is_list(bases.get())) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bases.get()); ++i) {
    PyObject* base = PyList_GET_ITEM(bases.get(), i);
    auto kind = node_kind(base);
    if (!kind) return std::unexpected(std::move(kind.error()));
    std::optional<std::string> name;
    if (*kind == NodeKind::Name) name = optional_str_attr(base, n.id);
    if (*kind == NodeKind::Attribute) name = optional_str_attr(base, n.attr);
    if (name) out.push_back(std::move(*name));
  }
  return out;
}

// Counts only annotated assignments directly in the class body: "x: int" and "x: int = 0" count,
// while "x = 0" and annotations inside methods or nested classes don't.
Result<uint64_t> annotated_field_count(PyObject* class_node) {
  PyRef body = attr(class_node, attr_names().body);
  if (!is_list(body.get())) return 0;
  uint64_t count = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    auto kind = node_kind(PyList_GET_ITEM(body.get(), i));
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == NodeKind::AnnAssign) ++count;
  }
  return count;
}

// Pushes the class record before walking its body, which keeps each class ahead of its members in
// `out`. An error while reading the class itself returns before anything is pushed.
Result<void> collect_class(PyObject* node, std::vector<Definition>& out, const std::string& class_path,
                           const ModuleFacts& facts) {
  Definition def;
  def.kind = DefinitionKind::Class;
  def.class_path = class_path;
  if (auto r = read_header(node, def); !r) return r;
  auto docstring = extract_docstring(node);
  if (!docstring) return std::unexpected(std::move(docstring.error()));
  def.docstring = std::move(*docstring);
  auto decorators = extract_decorators(node);
  if (!decorators) return std::unexpected(std::move(decorators.error()));
  def.tags = std::move(decorators->tags);
  auto bases = base_names(node);
  if (!bases) return std::unexpected(std::move(bases.error()));
  def.bases = std::move(*bases);
  auto fields = annotated_field_count(node);
  if (!fields) return std::unexpected(std::move(fields.error()));
  def.field_count = *fields;
  auto validators = count_validator_methods(node);
  if (!validators) return std::unexpected(std::move(validators.error()));
  def.validator_count = *validators;
  // The pydantic tag is added when any direct base name is in kPydanticBases. It goes after the
  // decorator tags, so it ends the list.
  const bool pydantic_base = std::ranges::any_of(def.bases, [](const std::string& base) {
    return std::ranges::find(kPydanticBases, base) != std::end(kPydanticBases);
  });
  if (pydantic_base) def.tags.emplace_back(kPydanticModelTag);
  // The summaries are built only when has_pydantic_tag accepts the tags, which now include the tag
  // appended just above. A summary error aborts the whole class.
  if (has_pydantic_tag(def.tags)) {
    auto field_summary = summarize_pydantic_fields(node);
    if (!field_summary) return std::unexpected(std::move(field_summary.error()));
    auto validator_summary = summarize_pydantic_validators(node);
    if (!validator_summary) return std::unexpected(std::move(validator_summary.error()));
    def.pydantic_fields_summary = std::move(*field_summary);
    def.pydantic_validators_summary = std::move(*validator_summary);
  }
  // Roles are derived after the pydantic tag is appended, so they see it too.
  def.fastapi_roles = fastapi_roles_from_tags(def.tags);
  // Must be computed before the push below, which moves def and its name out.
  const std::string inner_path = nested_scope(class_path, def.name);
  out.push_back(std::move(def));

  PyRef body = attr(node, attr_names().body);
  // A class without a list body still keeps the record already pushed.
  if (!is_list(body.get())) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    // Body statements recurse with in_class set, so functions become methods, class-level
    // assignments are ignored and nested classes recurse again. On the first failing member this
    // returns, and the records pushed before it stay in `out`.
    if (auto r = collect_definitions(PyList_GET_ITEM(body.get(), i), out, true, inner_path, facts); !r) return r;
  }
  return {};
}

// Only the first assignment target is examined, and only if it has an id: "MAX = A = 3" gives MAX,
// while an attribute or tuple first target gives nothing.
Result<void> collect_constant(PyObject* node, std::vector<Definition>& out) {
  const AttrNames& n = attr_names();
  PyRef targets = attr(node, n.targets);
  if (!is_list(targets.get()) || PyList_GET_SIZE(targets.get()) == 0) return {};
  auto name = optional_str_attr(PyList_GET_ITEM(targets.get(), 0), n.id);
  if (!name || !is_constant_name(*name)) return {};
  auto line = get_int_attr(node, n.lineno);
  if (!line) return std::unexpected(std::move(line.error()));
  Definition def;
  def.kind = DefinitionKind::Constant;
  def.name = std::move(*name);
  // A constant is recorded on its first line only, even when its value runs over several lines.
  def.line_start = def.line_end = static_cast<uint64_t>(*line);
  out.push_back(std::move(def));
  return {};
}

}  // namespace

// Only the first tag with the prefix counts; a tag that is exactly "router_" yields an empty name.
std::optional<std::string> router_name_from_tags(std::span<const std::string> tags) {
  for (const std::string& tag : tags) {
    if (tag.size() >= kRouterTagPrefix.size() && tag.starts_with(kRouterTagPrefix)) {
      return tag.substr(kRouterTagPrefix.size());
    }
  }
  return std::nullopt;
}

// The docstring is taken from the first body statement only, and only when it is an expression
// statement whose value constant_str reads as a string.
Result<std::optional<std::string>> extract_docstring(PyObject* node) {
  const AttrNames& n = attr_names();
  using Out = std::optional<std::string>;
  PyRef body = attr(node, n.body);
  // A node without a list body, or with an empty body, has no docstring rather than an error.
  if (!is_list(body.get()) || PyList_GET_SIZE(body.get()) == 0) return Out();
  PyObject* first = PyList_GET_ITEM(body.get(), 0);
  auto kind = node_kind(first);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != NodeKind::Expr) return Out();
  PyRef value = attr(first, n.value);
  if (!value) return Out();
  auto text = constant_str(value.get());
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Out();
  return Out(std::string(core::trim_white_space(**text)));
}

Result<Definition> build_function_definition(PyObject* function, bool in_class, bool is_async,
                                             const std::string& class_path, const ModuleFacts& facts) {
  Definition def;
  def.kind = in_class ? DefinitionKind::Method : DefinitionKind::Function;
  def.class_path = class_path;
  def.is_async = is_async;
  // The header is read first because signature_of needs the name.
  if (auto r = read_header(function, def); !r) return std::unexpected(std::move(r.error()));

  auto arguments = attr_or_error_text(function, attr_names().args);
  // Unlike the other lookups in this file, a missing args attribute is an error that carries the
  // exception text.
  if (!arguments) return std::unexpected(parse_error(fmt::format("Failed to get function args: {}", arguments.error())));
  def.signature = signature_of(arguments->get(), def.name);

  auto docstring = extract_docstring(function);
  if (!docstring) return std::unexpected(std::move(docstring.error()));
  def.docstring = std::move(*docstring);
  auto decorators = extract_decorators(function);
  if (!decorators) return std::unexpected(std::move(decorators.error()));
  def.tags = std::move(decorators->tags);
  def.route_path = std::move(decorators->route_path);
  // Response models come from a separate pass over the decorators, not from extract_decorators.
  auto models = response_models(function);
  if (!models) return std::unexpected(std::move(models.error()));
  def.response_models = std::move(*models);
  auto parameters = extract_parameters(function, facts);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  def.parameters = std::move(*parameters);
  auto yields = body_contains_yield(function);
  if (!yields) return std::unexpected(std::move(yields.error()));
  def.contains_yield = *yields;
  def.fastapi_roles = fastapi_roles_from_tags(def.tags);
  // router_prefix is set only when a router tag exists and facts holds a prefix for that router.
  // For example, tag "router_items" with router_prefixes {"items": "/api/items"} gives
  // "/api/items"; otherwise it stays absent.
  if (auto router = router_name_from_tags(def.tags)) {
    if (auto prefix = facts.router_prefixes.find(*router); prefix != facts.router_prefixes.end()) {
      def.router_prefix = prefix->second;
    }
  }
  return def;
}

Result<void> collect_definitions(PyObject* statement, std::vector<Definition>& out, bool in_class,
                                 const std::string& class_path, const ModuleFacts& facts) {
  auto kind = node_kind(statement);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case NodeKind::Assign:
      // Class attributes never become constants. Other statement kinds, such as annotated
      // assignments, imports, if and try, fall to the default case, so definitions nested in them
      // are not collected.
      if (in_class) return {};
      return collect_constant(statement, out);
    case NodeKind::ClassDef:
      return collect_class(statement, out, class_path, facts);
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef: {
      // The node kind alone decides is_async.
      auto def = build_function_definition(statement, in_class, *kind == NodeKind::AsyncFunctionDef, class_path, facts);
      if (!def) return std::unexpected(std::move(def.error()));
      out.push_back(std::move(*def));
      return {};
    }
    default:
      return {};
  }
}

}  // namespace tovik::atlas::parser
