// Parameter records and dependency-injection facts. Expression texts (annotations, defaults) come
// from `expr_repr`, so they are the interpreter's own rendering of the node.
#include "atlas/parser/parameters.h"

#include <array>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "atlas/parser/dependencies.h"
#include "atlas/parser/expr_text.h"

namespace tovik::atlas::parser {
namespace {

// A list attribute of the arguments node; anything else reads as empty.
PyRef list_attr(PyObject* node, PyObject* name) {
  // Any value `is_list` rejects becomes an empty ref, which `size_of` reads as zero, so the loops
  // in `extract_parameters` never index a list that is missing or of the wrong type.
  PyRef value = attr(node, name);
  if (!is_list(value.get())) return PyRef();
  return value;
}

// `PyList_GET_SIZE` does no type check; it relies on `list_attr` only returning values that passed
// `is_list`.
Py_ssize_t size_of(const PyRef& list) { return list ? PyList_GET_SIZE(list.get()) : 0; }

// The called expression of a Call node as dotted text; absent when it is not a call or its
// `func` cannot be read.
Result<std::optional<std::string>> called_name(PyObject* node) {
  // Errors from reading the kind or from `dotted_name` are passed on. A non-Call node, or a Call
  // without a readable `func`, gives an empty optional rather than an error.
  auto kind = node_kind(node);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != NodeKind::Call) return std::optional<std::string>();
  PyRef func = attr(node, attr_names().func);
  if (!func) return std::optional<std::string>();
  auto name = dotted_name(func.get());
  if (!name) return std::unexpected(std::move(name.error()));
  return std::optional<std::string>(std::move(name->text));
}

// One parameter node with its matched default; the node and default are borrowed from the lists
// `extract_parameters` holds. Each record built below sets at most one of the three flags.
struct ParameterSource {
  PyObject* node;
  PyObject* default_value;  // null without a default
  bool is_vararg = false;
  bool is_kwonly = false;
  bool is_kwarg = false;
};

// Fills the record in a fixed order: flags, name, annotation text, default text, dependency facts,
// body facts, then annotation names. The first failing step aborts the whole record.
Result<Parameter> parameter_record(const ParameterSource& source, const ModuleFacts& facts) {
  Parameter out;
  out.is_vararg = source.is_vararg;
  out.is_kwonly = source.is_kwonly;
  out.is_kwarg = source.is_kwarg;
  out.name = optional_str_attr(source.node, attr_names().arg).value_or(std::string());
  PyRef annotation = attr(source.node, attr_names().annotation);
  // An explicit None annotation counts as no annotation. The text stays absent and the analyses
  // below receive null.
  if (annotation.get() == Py_None) annotation = PyRef();

  if (annotation) {
    auto text = expr_repr(annotation.get());
    if (!text) return std::unexpected(std::move(text.error()));
    out.annotation = std::move(*text);
  }
  if (source.default_value != nullptr) {
    auto text = expr_repr(source.default_value);
    if (!text) return std::unexpected(std::move(text.error()));
    out.default_value = std::move(*text);
  }
  // Both node pointers may be null here; `analyze_parameter` treats a null annotation or default
  // as absent.
  auto dependency = analyze_parameter(annotation.get(), source.default_value, facts);
  if (!dependency) return std::unexpected(std::move(dependency.error()));
  out.dependency = std::move(dependency->dependency);
  out.is_dependency = dependency->is_dependency;
  out.is_background_tasks = dependency->is_background_tasks;
  out.is_security = dependency->is_security;
  auto body = analyze_body_parameter(annotation.get(), source.default_value);
  if (!body) return std::unexpected(std::move(body.error()));
  out.is_body = body->is_body;
  out.body_embed = body->body_embed;
  if (annotation) {
    // Appends to `annotation_names`, so a parameter without an annotation keeps an empty list.
    if (auto r = collect_annotation_names(annotation.get(), out.annotation_names); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return out;
}

}  // namespace

// Output follows signature order: positional-only, positional, *args, keyword-only, **kwargs. The
// first record that fails ends the extraction with its error.
Result<std::vector<Parameter>> extract_parameters(PyObject* function, const ModuleFacts& facts) {
  const AttrNames& n = attr_names();
  auto arguments = attr_or_error_text(function, n.args);
  // The failure text from `attr_or_error_text` is wrapped into the documented "Failed to get
  // function args" error.
  if (!arguments) return std::unexpected(parse_error(fmt::format("Failed to get function args: {}", arguments.error())));
  PyObject* args_node = arguments->get();
  PyRef posonly = list_attr(args_node, n.posonlyargs);
  PyRef positional = list_attr(args_node, n.args);
  PyRef defaults = list_attr(args_node, n.defaults);
  PyRef kwonly = list_attr(args_node, n.kwonlyargs);
  PyRef kw_defaults = list_attr(args_node, n.kw_defaults);

  std::vector<Parameter> out;
  auto add = [&](const ParameterSource& source) -> Result<void> {
    auto record = parameter_record(source, facts);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
    return {};
  };

  // Defaults belong to the last positional parameters; more defaults than parameters give none.
  const Py_ssize_t n_posonly = size_of(posonly);
  const Py_ssize_t n_positional = n_posonly + size_of(positional);
  const Py_ssize_t n_defaults = size_of(defaults);
  // Example: posonly [a], args [b, c], defaults [1] gives n_positional 3 and first_default 2, so
  // only c gets 1. With four defaults for three parameters, the test on the next lines fails and
  // no parameter gets a default.
  const Py_ssize_t first_default = n_defaults <= n_positional ? n_positional - n_defaults : n_positional;
  for (Py_ssize_t i = 0; i < n_positional; ++i) {
    // The index runs across both lists as one sequence: below n_posonly it reads posonly, and
    // above it shifts into `positional`.
    PyObject* node = i < n_posonly ? PyList_GET_ITEM(posonly.get(), i) : PyList_GET_ITEM(positional.get(), i - n_posonly);
    PyObject* default_value =
        (n_defaults <= n_positional && i >= first_default) ? PyList_GET_ITEM(defaults.get(), i - first_default) : nullptr;
    if (auto r = add({node, default_value}); !r) return std::unexpected(std::move(r.error()));
  }

  // A None vararg means the function has no *args. A vararg record never carries a default.
  PyRef vararg = attr(args_node, n.vararg);
  if (vararg && vararg.get() != Py_None) {
    if (auto r = add({vararg.get(), nullptr, true, false, false}); !r) return std::unexpected(std::move(r.error()));
  }

  for (Py_ssize_t i = 0; i < size_of(kwonly); ++i) {
    // `kw_defaults` lines up with `kwonlyargs` by index. If it is shorter, the remaining
    // keyword-only parameters get no default.
    PyObject* default_value = i < size_of(kw_defaults) ? PyList_GET_ITEM(kw_defaults.get(), i) : nullptr;
    // In the arguments node, a bare None entry marks a keyword-only parameter with no default. A
    // written `= None` default is a Constant node and is kept.
    if (default_value == Py_None) default_value = nullptr;
    if (auto r = add({PyList_GET_ITEM(kwonly.get(), i), default_value, false, true, false}); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  PyRef kwarg = attr(args_node, n.kwarg);
  if (kwarg && kwarg.get() != Py_None) {
    if (auto r = add({kwarg.get(), nullptr, false, false, true}); !r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

// The annotation is read first, then the default, and finally the module's security schemes. Flags
// are only ever set, never cleared.
Result<DependencyFacts> analyze_parameter(PyObject* annotation, PyObject* default_value, const ModuleFacts& facts) {
  DependencyFacts out;
  if (annotation != nullptr) {
    auto kind = node_kind(annotation);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Only a bare Name annotation is matched against the literal "BackgroundTasks" and the
    // module's dependency aliases. The alias supplies both the target text and the security flag.
    if (*kind == NodeKind::Name) {
      if (auto id = optional_str_attr(annotation, attr_names().id)) {
        if (*id == "BackgroundTasks") out.is_background_tasks = true;
        if (auto alias = facts.dependency_aliases.find(*id); alias != facts.dependency_aliases.end()) {
          out.dependency = alias->second.text;
          out.is_security = alias->second.is_security;
          out.is_dependency = true;
        }
      }
    } else {
      // Any other annotation kind goes to `annotated_dependency`; a found target sets the
      // dependency and its security flag.
      auto target = annotated_dependency(annotation);
      if (!target) return std::unexpected(std::move(target.error()));
      if (*target) {
        out.dependency = std::move((*target)->text);
        out.is_security = (*target)->is_security;
        out.is_dependency = true;
      }
    }
  }

  if (default_value != nullptr) {
    auto callee = called_name(default_value);
    if (!callee) return std::unexpected(std::move(callee.error()));
    if (*callee) {
      const bool depends = names_callee(**callee, "Depends");
      const bool security = names_callee(**callee, "Security");
      // Either callee marks a dependency, and Security also sets `is_security`. The target is only
      // read from the default when the annotation gave none.
      if (depends || security) {
        out.is_dependency = true;
        if (security) out.is_security = true;
        // A dependency named by the annotation is never replaced by the default's.
        if (!out.dependency) {
          auto target = dependency_target(default_value);
          if (!target) return std::unexpected(std::move(target.error()));
          if (*target) out.dependency = std::move((*target)->text);
        }
      }
      // Checked apart from Depends/Security, so a BackgroundTasks() default sets the flag on its
      // own.
      if (names_callee(**callee, "BackgroundTasks")) out.is_background_tasks = true;
    }
  }

  // Whichever source named the dependency, a target listed in the module's security schemes makes
  // it a security dependency.
  if (out.dependency && facts.security_schemes.contains(*out.dependency)) out.is_security = true;
  return out;
}

// Returns the first `embed` keyword whose value is a bool constant. An embed with a non-constant
// value is skipped and the search goes on.
Result<std::optional<bool>> body_embed_keyword(PyObject* call) {
  const AttrNames& n = attr_names();
  PyRef keywords = attr(call, n.keywords);
  if (!is_list(keywords.get())) return std::optional<bool>();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keywords.get()); ++i) {
    PyObject* keyword = PyList_GET_ITEM(keywords.get(), i);
    // A keyword with no readable name compares unequal to "embed" and is skipped.
    if (optional_str_attr(keyword, n.arg) != "embed") continue;
    PyRef value = attr(keyword, n.value);
    if (!value) continue;
    auto kind = node_kind(value.get());
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != NodeKind::Constant) continue;
    PyRef constant = attr(value.get(), n.value);
    // `PyBool_Check` excludes plain ints, so embed=1 leaves the result absent.
    if (constant && PyBool_Check(constant.get())) return std::optional<bool>(constant.get() == Py_True);
  }
  return std::optional<bool>();
}

// A Body(...) default wins, and the annotation is then not examined. Otherwise only the shape
// Annotated[T, ..., Body(...)] is recognised.
Result<BodyFacts> analyze_body_parameter(PyObject* annotation, PyObject* default_value) {
  const AttrNames& n = attr_names();
  BodyFacts out;
  auto mark_if_body = [&](PyObject* node) -> Result<void> {
    auto callee = called_name(node);
    if (!callee) return std::unexpected(std::move(callee.error()));
    if (!*callee || !names_callee(**callee, "Body")) return {};
    out.is_body = true;
    auto embed = body_embed_keyword(node);
    if (!embed) return std::unexpected(std::move(embed.error()));
    out.body_embed = *embed;
    return {};
  };

  if (default_value != nullptr) {
    if (auto r = mark_if_body(default_value); !r) return std::unexpected(std::move(r.error()));
  }
  if (out.is_body || annotation == nullptr) return out;

  auto kind = node_kind(annotation);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != NodeKind::Subscript) return out;
  PyRef value = attr(annotation, n.value);
  if (!value) return out;
  auto value_kind = node_kind(value.get());
  if (!value_kind) return std::unexpected(std::move(value_kind.error()));
  std::optional<std::string> subscripted;
  if (*value_kind == NodeKind::Name) subscripted = optional_str_attr(value.get(), n.id);
  // An Attribute base such as typing.Annotated is matched by its attribute name.
  if (*value_kind == NodeKind::Attribute) subscripted = optional_str_attr(value.get(), n.attr);
  if (subscripted != "Annotated") return out;
  PyRef slice = attr(annotation, n.slice);
  if (!slice) return out;
  auto slice_kind = node_kind(slice.get());
  if (!slice_kind) return std::unexpected(std::move(slice_kind.error()));
  // A single-argument Annotated[T] has a non-Tuple slice and carries no marker.
  if (*slice_kind != NodeKind::Tuple) return out;
  PyRef elts = attr(slice.get(), n.elts);
  if (!is_list(elts.get())) return out;
  // The `!out.is_body` test stops at the first Body element, so its embed keyword is the one kept.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elts.get()) && !out.is_body; ++i) {
    if (auto r = mark_if_body(PyList_GET_ITEM(elts.get(), i)); !r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

namespace {

// Which of the fields a yield search enters a node type has, one bit per entry of `names`, in
// order. Remembered per dump shape (shapes live as long as the process) in a small direct-mapped
// table, so a node costs one probe instead of a membership test per field. Needs the lock held.
uint8_t yield_search_fields(const DumpShape* shape, PyObject* node, std::span<PyObject* const> names) {
  struct Slot {
    const DumpShape* shape = nullptr;
    uint8_t bits = 0;
  };
  // A collision overwrites the slot. This is harmless because a hit requires the stored shape
  // pointer to match.
  static std::array<Slot, 128> table;
  auto compute = [&] {
    uint8_t bits = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      // A bit is set unless `may_hold_field` rules the field out. A uint8_t result limits `names`
      // to eight entries.
      if (may_hold_field(shape, node, names[i])) bits = static_cast<uint8_t>(bits | (1U << i));
    }
    return bits;
  };
  // Without an AST shape the answer depends on the node's value, not only its type.
  if (shape == nullptr || !shape->is_ast) return compute();
  Slot& slot = table[(reinterpret_cast<uintptr_t>(shape) >> 4) % table.size()];
  // The cached bits are valid for one fixed `names` list. Its only caller always passes the same
  // seven names in the same order.
  if (slot.shape != shape) slot = Slot{shape, compute()};
  return slot.bits;
}

}  // namespace

Result<bool> node_contains_yield(PyObject* node) {
  // Deep nesting returns the `stack_exhausted` error instead of recursing further.
  if (auto deep = stack_exhausted()) return std::unexpected(std::move(*deep));
  const AttrNames& n = attr_names();
  auto kind = node_kind(node);
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case NodeKind::Yield:
    case NodeKind::YieldFrom:
      return true;
    case NodeKind::ClassDef:
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef:
      // Yields inside nested functions and classes belong to them, so the search does not enter
      // them.
      return false;
    default:
      break;
  }
  const std::array<PyObject*, 7> names = {n.body, n.orelse, n.finalbody, n.value, n.test, n.iter, n.target};
  const uint8_t fields = yield_search_fields(dump_shape(node), node, names);
  for (size_t i = 0; i < names.size(); ++i) {
    if ((fields & (1U << i)) == 0) continue;
    PyRef child = attr(node, names[i]);
    // A missing or None field has nothing to search.
    if (!child || child.get() == Py_None) continue;
    if (is_list(child.get())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(child.get()); ++i) {
        auto found = node_contains_yield(PyList_GET_ITEM(child.get(), i));
        // An error or the first yield found returns at once, so the walk stops early.
        if (!found || *found) return found;
      }
      continue;
    }
    auto found = node_contains_yield(child.get());
    if (!found || *found) return found;
  }
  return false;
}

// Walks the body statements directly, because passing the function node itself would stop at its
// FunctionDef kind. A non-list body reads as no yield.
Result<bool> body_contains_yield(PyObject* function) {
  PyRef body = attr(function, attr_names().body);
  if (!is_list(body.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
    auto found = node_contains_yield(PyList_GET_ITEM(body.get(), i));
    if (!found || *found) return found;
  }
  return false;
}

}  // namespace tovik::atlas::parser
