// ModuleFacts: what a module's top-level statements say about its FastAPI wiring, gathered before
// its definitions are built: router prefixes, Annotated dependency aliases and OAuth2 schemes.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "atlas/parser/dependencies.h"

namespace tovik::atlas::parser {

struct ModuleFacts {
  /// Router variable to the URL prefix its routes are served under, e.g. "router" -> "/api/items".
  std::unordered_map<std::string, std::string> router_prefixes;
  /// Alias name to its dependency, e.g. "CurrentUser" -> get_current_user for
  /// CurrentUser = Annotated[User, Depends(get_current_user)].
  std::unordered_map<std::string, DependencyTarget> dependency_aliases;
  /// Variables holding an OAuth2PasswordBearer, e.g. "oauth2_scheme".
  std::unordered_set<std::string> security_schemes;
};

}  // namespace tovik::atlas::parser
