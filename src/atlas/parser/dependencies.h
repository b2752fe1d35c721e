// FastAPI dependency markers in expressions: a call of Depends or Security (also written as a
// module attribute) and the dependency an Annotated[...] annotation carries.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "atlas/parser/node_access.h"

namespace tovik::atlas::parser {

struct DependencyTarget {
  /// The first positional argument: its id for a name, else its expression text (`expr_repr`).
  std::string text;
  /// The marker was Security rather than Depends.
  bool is_security = false;
};

/// True when a dotted callee text is `name` itself or ends with "." + `name`
/// ("Depends", "fastapi.Depends").
bool names_callee(std::string_view dotted, std::string_view name);

/// The target of Depends(x) or Security(x); absent for other calls and for a call without a
/// positional argument.
Result<std::optional<DependencyTarget>> dependency_target(PyObject* call);

/// The dependency of the first Depends/Security call among the elements of Annotated[...]
/// (Annotated written as a name or as any module's attribute); absent otherwise.
Result<std::optional<DependencyTarget>> annotated_dependency(PyObject* annotation);

}  // namespace tovik::atlas::parser
