// Parameter: one parameter of an extracted function or method, with the facts FastAPI's dependency
// injection reads from it (Depends/Security targets, background tasks, request-body markers).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovik::atlas::parser {

struct Parameter {
  /// The parameter's name, e.g. "db"; empty when unreadable.
  std::string name;
  /// Names found in the annotation, depth first: Optional[List[Item]] gives Optional, List, Item.
  std::vector<std::string> annotation_names;
  /// Text of the annotation node, e.g. "Name(id='Session', ctx=Load())"; absent without one.
  std::optional<std::string> annotation;
  /// Text of the default value node; absent without a default and for *args / **kwargs.
  std::optional<std::string> default_value;
  /// What the parameter depends on, e.g. "get_db" for Depends(get_db).
  std::optional<std::string> dependency;
  bool is_vararg = false;
  bool is_kwonly = false;
  bool is_kwarg = false;
  /// The default calls Depends/Security, or the annotation carries one (directly or via an alias).
  bool is_dependency = false;
  /// A Security dependency, or a dependency on an OAuth2 password-bearer scheme of the module.
  bool is_security = false;
  /// Annotated BackgroundTasks, or defaulted to a BackgroundTasks() call.
  bool is_background_tasks = false;
  /// Marked as request body with Body(...).
  bool is_body = false;
  /// The embed= keyword of the Body marker when it is a bool constant.
  std::optional<bool> body_embed;
};

/// The name the FastAPI analyses give this record.
using DefinitionParameter = Parameter;

}  // namespace tovik::atlas::parser
