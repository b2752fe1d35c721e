// Endpoint authentication tags from security dependencies and HTTPException-raising dependencies.
#include "atlas/scan/auth_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::atlas::scan {
namespace {

using Tags = std::vector<std::string>;

// An endpoint in app.routes that already carries http_get and fastapi_route, with the given
// dependency chain and security dependencies. The tests check that new tags are appended after
// these.
Artifact endpoint(std::string name, std::vector<std::string> chain, std::vector<std::string> security = {}) {
  Artifact a;
  a.symbol_name = name;
  a.module_path = "app.routes";
  a.qualified_name = "app.routes." + name;
  a.kind = ArtifactKind::Endpoint;
  a.tags = {"http_get", "fastapi_route"};
  a.dependency_chain = std::move(chain);
  a.security_dependencies = std::move(security);
  return a;
}

// Leaves the kind at its default so the artifact is not an endpoint. A tail such as "Auth.check"
// puts the class into the qualified name while the symbol stays "check".
Artifact function(std::string module, std::string qualified_tail, std::string symbol) {
  Artifact a;
  a.symbol_name = std::move(symbol);
  a.module_path = module;
  a.qualified_name = module + "." + qualified_tail;
  return a;
}

CallEdge call(std::string caller, std::string callee) {
  CallEdge c;
  c.caller_qualified_name = std::move(caller);
  c.callee_qualified_name = std::move(callee);
  return c;
}

// A non-empty security list adds auth_enforced and auth_security. A chain entry that resolves to a
// function calling HTTPException, bare or dotted as fastapi.HTTPException, adds
// auth_http_exception and auth_enforced_by with that entry's cleaned name. A call to
// MyHTTPException does not count, so api_key adds nothing to "raising". With neither condition
// met, as for "open", no tag is added.
TEST(AuthTags, TagsEndpointsByWhatTheirDependenciesDo) {
  std::vector<Artifact> artifacts = {
      function("app.deps", "get_user", "get_user"),
      function("app.deps", "Auth.check", "check"),
      function("app.deps", "api_key", "api_key"),
      endpoint("raising", {"Name(id='get_user', ctx=Load())", "api_key"}),
      endpoint("secured", {"api_key"}, {"api_key"}),
      endpoint("method_dep", {"Auth.check"}),
      endpoint("open", {}),
  };
  // A copy of "raising" with the same chain, but kind Function, shows that only endpoints are
  // tagged.
  artifacts.push_back(artifacts[3]);
  artifacts.back().kind = ArtifactKind::Function;  // same dependencies, but not an endpoint
  artifacts.back().qualified_name = "app.routes.helper";
  const std::vector<CallEdge> calls = {
      call("app.deps.get_user", "fastapi.HTTPException"),
      call("app.deps.Auth.check", "HTTPException"),
      call("app.deps.api_key", "MyHTTPException"),
  };
  apply_auth_tags(artifacts, calls);
  EXPECT_EQ(artifacts[3].tags, (Tags{"http_get", "fastapi_route", "auth_enforced", "auth_http_exception",
                                     "auth_enforced_by:get_user"}));
  EXPECT_EQ(artifacts[4].tags, (Tags{"http_get", "fastapi_route", "auth_enforced", "auth_security"}));
  // Methods carry their class in the qualified name, so the caller name of the raising call matches.
  EXPECT_EQ(artifacts[5].tags, (Tags{"http_get", "fastapi_route", "auth_enforced", "auth_http_exception",
                                     "auth_enforced_by:Auth.check"}));
  EXPECT_EQ(artifacts[6].tags, (Tags{"http_get", "fastapi_route"}));
  EXPECT_EQ(artifacts[7].tags, (Tags{"http_get", "fastapi_route"}));
  // Dependency functions are only looked up and are never tagged themselves.
  EXPECT_EQ(artifacts[0].tags, Tags{});
}

// A tag that is already present, whether set beforehand or by an earlier run, is not appended
// again. So a second run changes nothing, and new tags keep the order auth_security,
// auth_http_exception, auth_enforced_by.
TEST(AuthTags, ExistingTagsAreNotRepeated) {
  std::vector<Artifact> artifacts = {function("app.deps", "guard", "guard"), endpoint("h", {"guard"}, {"guard"})};
  artifacts[1].tags.push_back("auth_enforced");
  // The HTTPException under starlette.exceptions also counts as raising.
  const std::vector<CallEdge> calls = {call("app.deps.guard", "starlette.exceptions.HTTPException")};
  apply_auth_tags(artifacts, calls);
  apply_auth_tags(artifacts, calls);
  EXPECT_EQ(artifacts[1].tags, (Tags{"http_get", "fastapi_route", "auth_enforced", "auth_security",
                                     "auth_http_exception", "auth_enforced_by:guard"}));
}

}  // namespace
}  // namespace tovik::atlas::scan
