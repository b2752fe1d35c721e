// Artifacts from parsed definitions: per-file keys and feature, kind decisions, qualified names
// and the dependency lists copied from parameters.
#include "atlas/scan/artifact_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::atlas {
namespace {

using parser::Definition;
using parser::DefinitionKind;
using Texts = std::vector<std::string>;

// Builds a definition with the given name, kind, tags and class path. Every definition gets
// line_start 3 and line_end 9, which the copy test later expects to find on the artifact.
Definition def(std::string name, DefinitionKind kind, Texts tags = {}, std::string class_path = "") {
  Definition d;
  d.name = std::move(name);
  d.kind = kind;
  d.tags = std::move(tags);
  d.class_path = std::move(class_path);
  d.line_start = 3;
  d.line_end = 9;
  return d;
}

// A parameter carries an optional dependency text plus two independent flags. The copy test
// combines them to show which pairs reach the direct and security dependency lists.
parser::Parameter param(std::optional<std::string> dependency, bool is_dependency, bool is_security = false) {
  parser::Parameter p;
  p.dependency = std::move(dependency);
  p.is_dependency = is_dependency;
  p.is_security = is_security;
  return p;
}

// Wraps the definitions in a parse result and builds them under the root "/proj". The file path is
// the root joined with the relative text, so "app/api.py" becomes "/proj/app/api.py".
std::vector<Artifact> build(std::string_view relative, std::vector<Definition> defs) {
  parser::ParseResult result;
  result.definitions = std::move(defs);
  return build_artifacts("/proj", std::move(result), std::filesystem::path("/proj") / std::string(relative));
}

// Inside the root, the relative path is the part after "/proj". The module path turns separators
// into dots and ends at the stem, so "a.py.py" gives "a" but "dir.py/mod.py" keeps "dir.py".
// "/projx" is not under "/proj" despite the shared prefix. It keeps its whole path, and the
// leading slash becomes a leading dot.
TEST(FileKeys, RelativePathAndModulePath) {
  struct Case {
    const char* file;
    const char* relative;
    const char* module;
  };
  const Case cases[] = {
      {"/proj/app/api/users.py", "app/api/users.py", "app.api.users"},
      {"/proj/pkg/__init__.py", "pkg/__init__.py", "pkg.__init__"},
      {"/proj/a.py.py", "a.py.py", "a"},
      {"/proj/dir.py/mod.py", "dir.py/mod.py", "dir.py.mod"},
      {"/projx/a.py", "/projx/a.py", ".projx.a"},  // outside the root: the whole path
      {"/elsewhere/b.py", "/elsewhere/b.py", ".elsewhere.b"},
  };
  for (const Case& c : cases) {
    FileKeys keys = file_keys("/proj", c.file);
    EXPECT_EQ(keys.relative_path, c.relative) << c.file;
    EXPECT_EQ(keys.module_path, c.module) << c.file;
  }
  // Each slash and each backslash becomes one dot, with no collapsing. A doubled slash leaves an
  // empty component ("a..b"), and a trailing separator leaves a trailing dot.
  EXPECT_EQ(to_module_path("a//b\\c/"), "a..b.c.");
  EXPECT_EQ(to_module_path("/x"), ".x");
}

// A features folder at any depth names the component right after it. Otherwise a first component
// of exactly "app" or "src" names the second component, kept whole with its extension. A
// one-component path, a "features" with nothing after it, a capitalised "App", and the folders
// "utils" and "__pycache__" give no feature.
TEST(FeatureOf, FeaturesFolderThenAppOrSrcSecondComponent) {
  struct Case {
    const char* relative;
    std::optional<std::string> feature;
  };
  const Case cases[] = {
      {"app/main.py", "main.py"},
      {"app/features/auth.py", "auth.py"},
      {"app/features/auth/routes.py", "auth"},
      {"lib/features/x/y.py", "x"},
      {"app/core/features/y.py", "y.py"},
      {"src/utils.py", "utils.py"},
      {"src/utils/x.py", std::nullopt},
      {"app/__pycache__/x.py", std::nullopt},
      {"app.py", std::nullopt},
      {"pkg/app/x.py", std::nullopt},
      {"x/features", std::nullopt},
      {"src/features", "features"},
      {"App/payments/x.py", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(feature_of(c.relative), c.feature) << c.relative;
}

// The tags are read in order and the first one that decides a kind wins. "router_router" decides
// nothing, so "http_patch" makes an Endpoint; "contract" comes before "http_get", so the kind is
// Contract. The HTTP method still comes from any http_ tag, and "http_" alone gives an empty
// method rather than none. With no deciding tag the definition's kind is used: async turns a
// function into AsyncFunction, but a method stays Method.
TEST(BuildArtifacts, KindComesFromTheFirstDecidingTagThenTheDefinition) {
  Definition async_fn = def("fetch", DefinitionKind::Function);
  async_fn.is_async = true;
  Definition async_method = def("run", DefinitionKind::Method, {}, "Worker");
  async_method.is_async = true;
  const auto artifacts = build(
      "app/api.py",
      {
          def("patched", DefinitionKind::Function, {"router_router", "http_patch", "fastapi_route"}),
          def("ruled", DefinitionKind::Function, {"contract", "http_get"}),
          def("Item", DefinitionKind::Class, {"pydantic_model"}),
          def("Plain", DefinitionKind::Class),
          async_fn,
          async_method,
          def("MAX", DefinitionKind::Constant),
          def("bare", DefinitionKind::Function, {"http_"}),
          def("cached", DefinitionKind::Function, {"lru_cache"}),
      });
  struct Expect {
    ArtifactKind kind;
    std::optional<std::string> http_method;
  };
  const Expect expected[] = {
      {ArtifactKind::Endpoint, "patch"}, {ArtifactKind::Contract, "get"},     {ArtifactKind::Model, std::nullopt},
      {ArtifactKind::Class, std::nullopt}, {ArtifactKind::AsyncFunction, std::nullopt},
      {ArtifactKind::Method, std::nullopt}, {ArtifactKind::Constant, std::nullopt}, {ArtifactKind::Function, ""},
      {ArtifactKind::Function, std::nullopt},
  };
  // Checking the size first keeps the indexed loop below inside both arrays.
  ASSERT_EQ(artifacts.size(), std::size(expected));
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    EXPECT_EQ(artifacts[i].kind, expected[i].kind) << artifacts[i].symbol_name;
    EXPECT_EQ(artifacts[i].http_method, expected[i].http_method) << artifacts[i].symbol_name;
  }
}

// A qualified name is the module path, then the class path, then the name. A nested class path
// such as "Admin.Inner" is joined as it stands. A top-level function that follows classes gets no
// class, and the same method name under two classes gives two distinct names.
TEST(BuildArtifacts, MethodsAndNestedClassesAreQualifiedByTheirClasses) {
  const auto artifacts = build("app/users.py", {
                                                   def("UserService", DefinitionKind::Class),
                                                   def("create_user", DefinitionKind::Method, {}, "UserService"),
                                                   def("Admin", DefinitionKind::Class),
                                                   def("create_user", DefinitionKind::Method, {}, "Admin"),
                                                   def("Inner", DefinitionKind::Class, {}, "Admin"),
                                                   def("go", DefinitionKind::Method, {}, "Admin.Inner"),
                                                   def("create_user", DefinitionKind::Function),
                                               });
  const Texts qualified = {"app.users.UserService", "app.users.UserService.create_user", "app.users.Admin",
                           "app.users.Admin.create_user", "app.users.Admin.Inner", "app.users.Admin.Inner.go",
                           "app.users.create_user"};
  ASSERT_EQ(artifacts.size(), qualified.size());
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    EXPECT_EQ(artifacts[i].qualified_name, qualified[i]);
    EXPECT_EQ(artifacts[i].module_path, "app.users");
    EXPECT_EQ(artifacts[i].file_path, "app/users.py");
  }
  // The symbol name stays bare even when the qualified name carries classes.
  EXPECT_EQ(artifacts[1].symbol_name, "create_user");
  EXPECT_EQ(artifacts[5].symbol_name, "go");
}

TEST(BuildArtifacts, CopiesDefinitionFieldsAndDeduplicatesDependencies) {
  Definition handler = def("get_item", DefinitionKind::Function, {"http_get", "fastapi_route"});
  handler.signature = "get_item(item_id, db)";
  handler.docstring = "Fetch one item.";
  handler.route_path = "/items/{item_id}";
  handler.router_prefix = "/api";
  handler.request_models = {"ItemQuery"};
  handler.response_models = {"Item"};
  // Direct dependencies keep each flagged text once, in first-seen order. Security dependencies
  // are the subset of those that also carry the security flag. "not_a_dep" has the security flag
  // but not the dependency flag, so it reaches neither list.
  handler.parameters = {
      param("get_db", true),
      param("get_db", true),
      param("current_user", true, true),
      param("current_user", true, true),
      param(std::nullopt, true, true),   // a dependency flag without a text adds nothing
      param("not_a_dep", false, true),   // a text without the flag adds nothing either
      param("api_key", true, true),
  };
  Definition model = def("Item", DefinitionKind::Class, {"pydantic_model"});
  model.pydantic_fields_summary = R"([{"name":"id"}])";
  model.pydantic_validators_summary = "[]";

  // Under app, the second component "payments" is the feature for both the function and the class
  // in this file.
  const auto artifacts = build("app/payments/routes.py", {handler, model});
  ASSERT_EQ(artifacts.size(), 2u);
  const Artifact& a = artifacts[0];
  EXPECT_EQ(a.symbol_name, "get_item");
  EXPECT_EQ(a.qualified_name, "app.payments.routes.get_item");
  EXPECT_EQ(a.signature, "get_item(item_id, db)");
  EXPECT_EQ(a.docstring, "Fetch one item.");
  EXPECT_EQ(a.feature, "payments");
  EXPECT_EQ(a.tags, (Texts{"http_get", "fastapi_route"}));
  // The builder leaves the hash unset and the dependency chain empty; fill_dependency_chains fills
  // the chain in the dependency pass.
  EXPECT_EQ(a.hash, std::nullopt);
  EXPECT_EQ(a.route_path, "/items/{item_id}");
  EXPECT_EQ(a.router_prefix, "/api");
  EXPECT_EQ(a.direct_dependencies, (Texts{"get_db", "current_user", "api_key"}));
  EXPECT_EQ(a.security_dependencies, (Texts{"current_user", "api_key"}));
  EXPECT_TRUE(a.dependency_chain.empty());
  EXPECT_EQ(a.request_models, Texts{"ItemQuery"});
  EXPECT_EQ(a.response_models, Texts{"Item"});
  EXPECT_EQ(a.line_start, 3);
  EXPECT_EQ(a.line_end, 9);
  EXPECT_EQ(artifacts[1].feature, "payments");
  EXPECT_EQ(artifacts[1].pydantic_fields_summary, R"([{"name":"id"}])");
  EXPECT_EQ(artifacts[1].pydantic_validators_summary, "[]");
  // No definitions give no artifacts, not an empty placeholder.
  EXPECT_TRUE(build("app/empty.py", {}).empty());
}

}  // namespace
}  // namespace tovik::atlas
