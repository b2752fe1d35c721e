// Module facts are read from top-level statements only: a router made inside `if TYPE_CHECKING:`
// or a function is not seen. Router prefixes are resolved in statement order, so a mount sees the
// entries as they stand at that statement.
#include "atlas/parser/module_pass.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "atlas/parser/dependencies.h"
#include "atlas/parser/definitions.h"
#include "atlas/parser/expr_text.h"

namespace tovik::atlas::parser {
namespace {

// Definitions carrying this tag are the route handlers whose request models get filled.
constexpr std::string_view kRouteTag = "fastapi_route";

// The name of an assignment's first target when the statement is an Assign to a plain name.
std::optional<std::string> assigned_name(PyObject* statement, NodeKind kind) {
  // Only a plain Assign counts, so an annotated `router: APIRouter = APIRouter()` is skipped. In
  // `a = b = X()` the name is `a`, and a tuple or attribute target has no id, so it gives nothing.
  if (kind != NodeKind::Assign) return std::nullopt;
  PyRef targets = attr(statement, attr_names().targets);
  if (!is_list(targets.get()) || PyList_GET_SIZE(targets.get()) == 0) return std::nullopt;
  return optional_str_attr(PyList_GET_ITEM(targets.get(), 0), attr_names().id);
}

// The value of the first keyword named `name` whose value is a string constant.
Result<std::optional<std::string>> string_keyword(PyObject* call, std::string_view name) {
  const AttrNames& n = attr_names();
  PyRef keywords = attr(call, n.keywords);
  if (!is_list(keywords.get())) return std::optional<std::string>();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keywords.get()); ++i) {
    PyObject* keyword = PyList_GET_ITEM(keywords.get(), i);
    // A `**kwargs` entry has no str arg, so it never matches.
    if (optional_str_attr(keyword, n.arg) != name) continue;
    PyRef value = attr(keyword, n.value);
    if (!value) continue;
    auto text = constant_str(value.get());
    // The search stops at a failed kind read or a str constant. A non-string value, such as a
    // variable, is passed over in favour of a later keyword with the same name.
    if (!text || *text) return text;
  }
  return std::optional<std::string>();
}

// `node` when it is a Call, else null.
Result<PyRef> as_call(PyRef node) {
  // A null node passes through as null, so callers need only test the result.
  if (!node) return PyRef();
  auto kind = node_kind(node.get());
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != NodeKind::Call) return PyRef();
  return node;
}

// router = APIRouter(prefix="/items"): the last prefix keyword given to a router wins.
Result<void> note_router(PyObject* statement, NodeKind kind, ModuleFacts& facts) {
  const AttrNames& n = attr_names();
  const auto target = assigned_name(statement, kind);
  if (!target) return {};
  auto call = as_call(attr(statement, n.value));
  if (!call) return std::unexpected(std::move(call.error()));
  if (!*call) return {};
  PyRef func = attr(call->get(), n.func);
  if (!func) return {};
  auto func_kind = node_kind(func.get());
  if (!func_kind) return std::unexpected(std::move(func_kind.error()));
  std::optional<std::string> callee;
  if (*func_kind == NodeKind::Name) callee = optional_str_attr(func.get(), n.id);
  if (*func_kind == NodeKind::Attribute) callee = optional_str_attr(func.get(), n.attr);
  // Only the callee's last name part is compared, so both `APIRouter(...)` and
  // `fastapi.APIRouter(...)` register, while a factory such as `make_router()` does not.
  if (callee != "APIRouter") return {};
  PyRef keywords = attr(call->get(), n.keywords);
  if (!is_list(keywords.get())) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keywords.get()); ++i) {
    PyObject* keyword = PyList_GET_ITEM(keywords.get(), i);
    // A prefix given as a variable or f-string is ignored and leaves any earlier entry for the
    // same name untouched. Only a failed kind read stops the pass.
    if (optional_str_attr(keyword, n.arg) != "prefix") continue;
    PyRef value = attr(keyword, n.value);
    if (!value) continue;
    auto prefix = constant_str(value.get());
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    // Assigning the same name twice, `router = APIRouter(prefix="/a")` and then `prefix="/b"`,
    // leaves "/b". This pass covers the whole body before any mount is read.
    if (*prefix) facts.router_prefixes[*target] = std::move(**prefix);
  }
  return {};
}

// owner.include_router(router, prefix="/api"): the router's entry becomes owner's entry, the
// mount prefix and its own entry, in this order.
Result<void> note_mount(PyObject* statement, NodeKind kind, ModuleFacts& facts) {
  const AttrNames& n = attr_names();
  // Only a bare expression statement is a mount, so `x = app.include_router(r)` is not one.
  if (kind != NodeKind::Expr) return {};
  auto call = as_call(attr(statement, n.value));
  if (!call) return std::unexpected(std::move(call.error()));
  if (!*call) return {};
  PyRef func = attr(call->get(), n.func);
  if (!func) return {};
  auto func_kind = node_kind(func.get());
  if (!func_kind) return std::unexpected(std::move(func_kind.error()));
  if (*func_kind != NodeKind::Attribute || optional_str_attr(func.get(), n.attr) != "include_router") return {};

  // The receiver must be a plain name. For `self.app.include_router(...)` there is no owner, and
  // its part of the prefix is empty.
  const std::optional<std::string> owner = name_id(attr(func.get(), n.value));
  PyRef args = attr(call->get(), n.args);
  std::optional<std::string> router;
  // The router must be the first positional argument and a plain name, so
  // `include_router(router=r, ...)` is skipped.
  if (is_list(args.get()) && PyList_GET_SIZE(args.get()) > 0) router = optional_str_attr(PyList_GET_ITEM(args.get(), 0), n.id);
  auto prefix = string_keyword(call->get(), "prefix");
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // A mount without a string prefix keyword leaves the router's entry as it was.
  if (!router || !*prefix) return {};

  auto entry = [&](const std::optional<std::string>& name) -> std::string {
    if (!name) return {};
    auto found = facts.router_prefixes.find(*name);
    return found == facts.router_prefixes.end() ? std::string() : found->second;
  };
  // The right side is evaluated before the map slot is written, so entry(router) reads the old
  // value. For example, api = APIRouter(prefix="/api") and items = APIRouter(prefix="/items"),
  // then api.include_router(items, prefix="/v1"), gives items -> "/api" + "/v1" + "/items" =
  // "/api/v1/items". An owner such as `app` with no entry adds nothing.
  facts.router_prefixes[*router] = entry(owner) + **prefix + entry(router);
  return {};
}

// CurrentUser = Annotated[User, Depends(get_current_user)].
Result<void> note_alias(PyObject* statement, NodeKind kind, ModuleFacts& facts) {
  auto target = assigned_name(statement, kind);
  if (!target) return {};
  PyRef value = attr(statement, attr_names().value);
  if (!value) return {};
  auto dependency = annotated_dependency(value.get());
  if (!dependency) return std::unexpected(std::move(dependency.error()));
  // A later assignment of a dependency to the same name replaces the alias. An assignment that
  // annotated_dependency does not recognise leaves the earlier one in place.
  if (*dependency) facts.dependency_aliases[*target] = std::move(**dependency);
  return {};
}

// oauth2_scheme = OAuth2PasswordBearer(tokenUrl="token").
Result<void> note_scheme(PyObject* statement, NodeKind kind, ModuleFacts& facts) {
  auto target = assigned_name(statement, kind);
  if (!target) return {};
  auto call = as_call(attr(statement, attr_names().value));
  if (!call) return std::unexpected(std::move(call.error()));
  if (!*call) return {};
  PyRef func = attr(call->get(), attr_names().func);
  if (!func) return {};
  // The whole dotted text of the callee, e.g. "security.OAuth2PasswordBearer", goes to
  // names_callee for the match.
  auto callee = dotted_name(func.get());
  if (!callee) return std::unexpected(std::move(callee.error()));
  if (names_callee(callee->text, "OAuth2PasswordBearer")) facts.security_schemes.insert(std::move(*target));
  return {};
}

using StatementPass = Result<void> (*)(PyObject*, NodeKind, ModuleFacts&);

// Route handlers name as request models the pydantic models of this module that their plain
// (non-dependency, non-background-task) parameters' annotations mention.
void fill_request_models(std::vector<Definition>& definitions) {
  // Models are matched by bare name. Because this runs once every definition is built, a model
  // defined below its route handler is still found.
  std::unordered_set<std::string> models;
  for (const Definition& def : definitions) {
    if (def.has_tag(kPydanticModelTag)) models.insert(def.name);
  }
  for (Definition& def : definitions) {
    if (!def.has_tag(kRouteTag)) continue;
    std::vector<std::string> found;
    for (const Parameter& parameter : def.parameters) {
      if (parameter.is_dependency || parameter.is_background_tasks) continue;
      for (const std::string& name : parameter.annotation_names) {
        // Each model is listed once, in order of first mention, so `item: Item, extra: list[Item]`
        // gives ["Item"].
        if (models.contains(name) && std::ranges::find(found, name) == found.end()) found.push_back(name);
      }
    }
    // Every route handler's list is replaced, and it is empty when no model is mentioned.
    def.request_models = std::move(found);
  }
}

}  // namespace

Result<ModuleFacts> gather_module_facts(PyObject* module) {
  auto body = module_body(module);
  if (!body) return std::unexpected(std::move(body.error()));
  ModuleFacts facts;
  if (!is_list(body->get())) return facts;
  // Each pass sees every statement before the next begins: mounts need every router's own prefix.
  for (StatementPass pass : {StatementPass(note_router), StatementPass(note_mount), StatementPass(note_alias),
                             StatementPass(note_scheme)}) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body->get()); ++i) {
      PyObject* statement = PyList_GET_ITEM(body->get(), i);
      auto kind = node_kind(statement);
      if (!kind) return std::unexpected(std::move(kind.error()));
      // The first failing kind read or pass aborts the gather, and the facts gathered so far are
      // discarded.
      if (auto r = pass(statement, *kind, facts); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return facts;
}

Result<std::vector<Definition>> extract_definitions(PyObject* module) {
  auto body = module_body(module);
  if (!body) return std::unexpected(std::move(body.error()));
  std::vector<Definition> definitions;
  if (!is_list(body->get())) return definitions;
  // The facts are complete before any definition is built, so a handler sees router prefixes and
  // aliases assigned even after it in the module.
  auto facts = gather_module_facts(module);
  if (!facts) return std::unexpected(std::move(facts.error()));
  const std::string module_level;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body->get()); ++i) {
    if (auto r = collect_definitions(PyList_GET_ITEM(body->get(), i), definitions, false, module_level, *facts); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Request models are filled last because a handler may mention a model the module defines
  // further down.
  fill_request_models(definitions);
  return definitions;
}

}  // namespace tovik::atlas::parser
