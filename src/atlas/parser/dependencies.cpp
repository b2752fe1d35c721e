// Depends/Security recognition, shared by the parameter analysis and the module's alias pass.
#include "atlas/parser/dependencies.h"

#include "atlas/parser/expr_text.h"

namespace tovik::atlas::parser {

// The character before the suffix must be a dot, so "fastapi.Depends" names Depends but
// "MyDepends" doesn't. The strict size check keeps that index in range.
bool names_callee(std::string_view dotted, std::string_view name) {
  if (dotted == name) return true;
  return dotted.size() > name.size() && dotted.ends_with(name) && dotted[dotted.size() - name.size() - 1] == '.';
}

Result<std::optional<DependencyTarget>> dependency_target(PyObject* call) {
  const AttrNames& n = attr_names();
  using Out = std::optional<DependencyTarget>;
  PyRef func = attr(call, n.func);
  if (!func) return Out();
  auto callee = dotted_name(func.get());
  if (!callee) return std::unexpected(std::move(callee.error()));
  bool is_security = false;
  // Security is tried first; a callee that names neither marker yields no target.
  if (names_callee(callee->text, "Security")) {
    is_security = true;
  } else if (!names_callee(callee->text, "Depends")) {
    return Out();
  }
  PyRef args = attr(call, n.args);
  // A marker without a positional argument yields nothing, e.g. Depends() or
  // Depends(dependency=f).
  if (!is_list(args.get()) || PyList_GET_SIZE(args.get()) == 0) return Out();
  PyObject* first = PyList_GET_ITEM(args.get(), 0);
  auto kind = node_kind(first);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // A plain name stores its id; any other expression, such as deps.get_user or a call, stores the
  // text expr_repr gives for it.
  if (*kind == NodeKind::Name) {
    auto id = optional_str_attr(first, n.id);
    if (!id) return Out();
    return Out(DependencyTarget{std::move(*id), is_security});
  }
  auto text = expr_repr(first);
  if (!text) return std::unexpected(std::move(text.error()));
  return Out(DependencyTarget{std::move(*text), is_security});
}

Result<std::optional<DependencyTarget>> annotated_dependency(PyObject* annotation) {
  const AttrNames& n = attr_names();
  using Out = std::optional<DependencyTarget>;
  auto kind = node_kind(annotation);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != NodeKind::Subscript) return Out();

  PyRef value = attr(annotation, n.value);
  if (!value) return Out();
  auto value_kind = node_kind(value.get());
  if (!value_kind) return std::unexpected(std::move(value_kind.error()));
  std::optional<std::string> subscripted;
  if (*value_kind == NodeKind::Attribute) {
    subscripted = optional_str_attr(value.get(), n.attr);
  } else if (*value_kind == NodeKind::Name) {
    subscripted = optional_str_attr(value.get(), n.id);
  }
  // Only the subscripted name's last part is compared, so "Annotated", "typing.Annotated" and
  // "t.Annotated" all qualify.
  if (subscripted != "Annotated") return Out();

  PyRef slice = attr(annotation, n.slice);
  if (!slice) return Out();
  auto slice_kind = node_kind(slice.get());
  if (!slice_kind) return std::unexpected(std::move(slice_kind.error()));
  // Annotated[...] with a single, non-tuple argument carries no metadata and so no dependency.
  if (*slice_kind != NodeKind::Tuple) return Out();
  PyRef elts = attr(slice.get(), n.elts);
  if (!is_list(elts.get())) return Out();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elts.get()); ++i) {
    PyObject* element = PyList_GET_ITEM(elts.get(), i);
    auto element_kind = node_kind(element);
    if (!element_kind) return std::unexpected(std::move(element_kind.error()));
    if (*element_kind != NodeKind::Call) continue;
    // Elements are scanned in order and the first Depends/Security wins, while other calls are
    // passed over: Annotated[User, Query(), Depends(get_user)] gives get_user. An error returns at
    // once.
    auto target = dependency_target(element);
    if (!target) return target;
    if (*target) return target;
  }
  return Out();
}

}  // namespace tovik::atlas::parser
