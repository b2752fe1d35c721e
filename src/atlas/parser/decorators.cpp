// Decorator tags. The tag texts are stored with the definitions and matched by the artifact
// builder and the FastAPI analyses, so they are spelled out here once.
#include "atlas/parser/decorators.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace tovik::atlas::parser {
namespace {

// These texts are written into the stored tags and matched again by fastapi_roles_from_tags below,
// so a change to one also changes what already stored tags mean.
constexpr std::string_view kRouteTag = "fastapi_route";
constexpr std::string_view kMiddlewareTag = "fastapi_middleware";
constexpr std::string_view kStartupTag = "fastapi_lifespan_startup";
constexpr std::string_view kShutdownTag = "fastapi_lifespan_shutdown";
constexpr std::string_view kMountTag = "router_mount";
// Prefixes joined with a name or verb, e.g. "router_app" and "http_get".
constexpr std::string_view kRouterTagPrefix = "router_";
constexpr std::string_view kHttpTagPrefix = "http_";

// Matched against a bare name by exact spelling: `@Contract` gives "contract" but `@contract`
// gives nothing, and a dotted `@abc.abstractmethod` takes the Attribute branch and gets no tag
// from this table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNameTags = {{
    {"Contract", "contract"},
    {"property", "property"},
    {"override", "override"},
    {"dataclass", "dataclass"},
    {"deprecated", "deprecated"},
    {"classmethod", "classmethod"},
    {"staticmethod", "staticmethod"},
    {"abstractmethod", "abstractmethod"},
}};

constexpr std::array<std::string_view, 7> kHttpVerbs = {"get", "put", "post", "head", "patch", "delete", "options"};
constexpr std::array<std::string_view, 3> kValidatorNames = {"validator", "field_validator", "model_validator"};

// "router_<id>" when the node is a Name with a readable id.
Result<void> add_router_tag(PyObject* owner, std::vector<std::string>& tags) {
  if (owner == nullptr) return {};
  auto kind = node_kind(owner);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != NodeKind::Name) return {};
  if (auto id = optional_str_attr(owner, attr_names().id)) tags.push_back(std::string(kRouterTagPrefix) + *id);
  return {};
}

// The first positional argument of a call when it is a string constant.
Result<std::optional<std::string>> first_string_argument(PyObject* call) {
  PyRef args = attr(call, attr_names().args);
  if (!is_list(args.get()) || PyList_GET_SIZE(args.get()) == 0) return std::optional<std::string>();
  return constant_str(PyList_GET_ITEM(args.get(), 0));
}

}  // namespace

// Only ASCII letters lower-case into these verbs, so any other character rules a text out.
std::optional<std::string> http_verb(std::string_view attribute) {
  std::string lower(attribute);
  for (char& c : lower) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::ranges::find(kHttpVerbs, lower) == kHttpVerbs.end()) return std::nullopt;
  return lower;
}

// Three decorator shapes carry tags: a bare Name, an Attribute and a Call; any other shape yields
// empty tags. The stack check comes first because a Call recurses into its called expression.
Result<DecoratorTags> decorator_tags(PyObject* decorator) {
  if (auto deep = stack_exhausted()) return std::unexpected(std::move(*deep));
  const AttrNames& n = attr_names();
  DecoratorTags out;
  auto kind = node_kind(decorator);
  if (!kind) return std::unexpected(std::move(kind.error()));

  if (*kind == NodeKind::Name) {
    PyRef id = attr(decorator, n.id);
    if (auto text = str_view(id.get())) {
      for (const auto& [name, tag] : kNameTags) {
        if (*text == name) {
          // Only the first matching entry is taken; the table holds distinct names.
          out.tags.emplace_back(tag);
          break;
        }
      }
    }
    return out;
  }

  if (*kind == NodeKind::Attribute) {
    auto attribute = optional_str_attr(decorator, n.attr);
    if (!attribute) return out;
    // `@app.get` gives "http_get", "fastapi_route", "router_app" in that order;
    // `@app.include_router` gives only "router_mount", with no router tag.
    if (auto verb = http_verb(*attribute)) {
      out.tags.push_back(std::string(kHttpTagPrefix) + *verb);
      out.tags.emplace_back(kRouteTag);
      PyRef owner = attr(decorator, n.value);
      if (auto r = add_router_tag(owner.get(), out.tags); !r) return std::unexpected(std::move(r.error()));
    } else if (*attribute == "include_router") {
      out.tags.emplace_back(kMountTag);
    }
    return out;
  }

  // For `@router.post("/items")` the path is "/items", and the recursion below on `router.post`
  // adds "http_post", "fastapi_route", "router_router".
  if (*kind != NodeKind::Call) return out;
  PyRef func = attr(decorator, n.func);
  if (!func) return out;
  auto path = first_string_argument(decorator);
  if (!path) return std::unexpected(std::move(path.error()));
  // Any first positional string becomes the path, whatever the decorator:
  // `@app.on_event("startup")` leaves "startup" here and `@app.middleware("http")` leaves "http".
  out.route_path = std::move(*path);

  auto func_kind = node_kind(func.get());
  if (!func_kind) return std::unexpected(std::move(func_kind.error()));
  if (*func_kind == NodeKind::Attribute) {
    auto attribute = optional_str_attr(func.get(), n.attr);
    const bool middleware = attribute == "middleware";
    const bool on_event = attribute == "on_event";
    if (middleware) out.tags.emplace_back(kMiddlewareTag);
    if (on_event) {
      // Compared to the first string argument: `@app.on_event("startup")` gives the startup tag
      // and then "router_app"; the recursion on `app.on_event` adds nothing, as on_event is not a
      // verb.
      if (out.route_path == "startup") out.tags.emplace_back(kStartupTag);
      if (out.route_path == "shutdown") out.tags.emplace_back(kShutdownTag);
    }
    if (middleware || on_event) {
      PyRef owner = attr(func.get(), n.value);
      if (auto r = add_router_tag(owner.get(), out.tags); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // The called expression's own tags follow; only the outermost call's argument is a path.
  auto inner = decorator_tags(func.get());
  if (!inner) return inner;
  for (auto& tag : inner->tags) out.tags.push_back(std::move(tag));
  return out;
}

// Tags are appended in decorator order; a later decorator with a path replaces an earlier one, so
// the last path wins. The first error discards everything collected so far.
Result<DecoratorTags> extract_decorators(PyObject* node) {
  DecoratorTags out;
  PyRef decorators = attr(node, attr_names().decorator_list);
  if (!is_list(decorators.get())) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators.get()); ++i) {
    auto one = decorator_tags(PyList_GET_ITEM(decorators.get(), i));
    if (!one) return one;
    for (auto& tag : one->tags) out.tags.push_back(std::move(tag));
    if (one->route_path) out.route_path = std::move(one->route_path);
  }
  return out;
}

// Roles come in this table's order whatever the order of the tags, and each role is tested once,
// so a repeated tag still yields one role.
std::vector<FastapiRole> fastapi_roles_from_tags(std::span<const std::string> tags) {
  constexpr std::pair<std::string_view, FastapiRole> kRoles[] = {
      {kRouteTag, FastapiRole::Route},
      {kMiddlewareTag, FastapiRole::Middleware},
      {kStartupTag, FastapiRole::LifespanStartup},
      {kShutdownTag, FastapiRole::LifespanShutdown},
  };
  std::vector<FastapiRole> roles;
  for (const auto& [tag, role] : kRoles) {
    if (std::ranges::find(tags, tag) != tags.end()) roles.push_back(role);
  }
  return roles;
}

// A Name is judged by its id and an Attribute by its last part, so `@pydantic.field_validator`
// counts; a Call is judged by what it calls, so `@field_validator("x")` counts too.
Result<bool> is_validator_decorator(PyObject* decorator) {
  if (auto deep = stack_exhausted()) return std::unexpected(std::move(*deep));
  const AttrNames& n = attr_names();
  auto kind = node_kind(decorator);
  if (!kind) return std::unexpected(std::move(kind.error()));
  PyRef name;
  switch (*kind) {
    case NodeKind::Name:
      name = attr(decorator, n.id);
      break;
    case NodeKind::Attribute:
      name = attr(decorator, n.attr);
      break;
    case NodeKind::Call: {
      PyRef func = attr(decorator, n.func);
      if (!func) return false;
      return is_validator_decorator(func.get());
    }
    default:
      return false;
  }
  // A name whose text cannot be read counts as not a validator.
  auto text = str_view(name.get());
  return text && std::ranges::find(kValidatorNames, *text) != kValidatorNames.end();
}

// Counts methods, not decorators: the break after the first match makes a method with two
// validator decorators count once. Only direct function definitions are checked, so nested classes
// and other statements are skipped, and a failed check ends the count with its error.
Result<uint64_t> count_validator_methods(PyObject* class_node) {
  const AttrNames& n = attr_names();
  PyRef body = attr(class_node, n.body);
  if (!is_list(body.get())) return 0;
  uint64_t count = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    PyObject* statement = PyList_GET_ITEM(body.get(), i);
    auto kind = node_kind(statement);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != NodeKind::FunctionDef && *kind != NodeKind::AsyncFunctionDef) continue;
    PyRef decorators = attr(statement, n.decorator_list);
    if (!is_list(decorators.get())) continue;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(decorators.get()); ++j) {
      auto validator = is_validator_decorator(PyList_GET_ITEM(decorators.get(), j));
      if (!validator) return std::unexpected(std::move(validator.error()));
      if (*validator) {
        ++count;
        break;
      }
    }
  }
  return count;
}

}  // namespace tovik::atlas::parser
