// Import edges resolved against the module map, and call edges qualified by the file's module.
#include "atlas/scan/edges.h"

#include <gtest/gtest.h>

namespace tovik::atlas::scan {
namespace {

parser::ParsedImport relative(std::string module, int64_t level, std::vector<std::string> names = {},
                              bool wildcard = false) {
  parser::ParsedImport i;
  i.module = std::move(module);
  i.level = level;
  i.is_relative = level != 0;
  i.names = std::move(names);
  i.is_wildcard = wildcard;
  i.line = 4;
  return i;
}

// Level n drops n trailing components of the importing module and then appends the module text.
// For example, "app.api.users" at level 2 keeps "app" and adds "core" to give "app.core". Climbing
// past the top leaves only the text ("sub", or "" when there is none). Empty components count as
// components, so "a..b" at level 1 gives "a.".
TEST(ResolveImportModule, RelativeLevelsClimbTheImportingModule) {
  struct Case {
    const char* module_path;
    parser::ParsedImport import;
    const char* expected;
  };
  const Case cases[] = {
      {"app.api.users", relative("core", 2, {"x"}), "app.core"},
      {"app.api.users", relative("", 1, {"y"}), "app.api"},
      {"pkg.mod", relative("", 2, {"x"}), ""},
      {"pkg.mod", relative("sub", 3, {"x"}), "sub"},
      {"pkg.mod", relative("app.models", 0, {"User"}), "app.models"},
      {"a..b", relative("", 1, {"x"}), "a."},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_import_module(c.module_path, c.import), c.expected) << c.module_path;
}

// Names absent from the map get a target made of their dots turned into slashes plus ".py", such
// as "pkg/x.py". "pkg.sub.y" reaches the file of its known prefix "pkg.sub". A from-import gives
// one edge per name. Relative imports are typed Relative unless they are wildcards. Plain imports
// are typed Module, with their alias and line copied.
TEST(AppendImportEdges, NamesTargetsAndTypes) {
  const ModuleMap modules = {{"pkg.sub", "pkg/sub.py"}, {"app.models", "app/models.py"}, {"pkg.mod", "pkg/mod.py"}};
  const FileKeys file{"pkg/mod.py", "pkg.mod"};
  parser::ParsedImport plain;
  plain.module = "a.b";
  plain.alias = "c";
  plain.line = 1;
  parser::ParsedImport os_import;
  os_import.module = "os";
  std::vector<parser::ParsedImport> imports = {
      relative("", 1, {"x"}),
      relative("", 2, {"x"}),
      relative("sub", 1, {"y"}),
      relative("", 1, {}, true),
      plain,
      os_import,
      relative("app.models", 0, {"User", "Order"}),
  };
  std::vector<ImportEdge> edges;
  append_import_edges(file, imports, modules, edges);

  struct Expect {
    const char* name;
    const char* target;
    ImportType type;
  };
  const Expect expected[] = {
      {"pkg.x", "pkg/x.py", ImportType::Relative},
      {"x", "x.py", ImportType::Relative},
      {"pkg.sub.y", "pkg/sub.py", ImportType::Relative},
      {"pkg", "pkg.py", ImportType::Wildcard},
      {"a.b", "a/b.py", ImportType::Module},
      {"os", "os.py", ImportType::Module},
      {"app.models.User", "app/models.py", ImportType::From},
      {"app.models.Order", "app/models.py", ImportType::From},
  };
  ASSERT_EQ(edges.size(), std::size(expected));
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(edges[i].import_name, expected[i].name);
    EXPECT_EQ(edges[i].target_file, expected[i].target) << expected[i].name;
    EXPECT_EQ(edges[i].import_type, expected[i].type) << expected[i].name;
    EXPECT_EQ(edges[i].source_file, "pkg/mod.py");
  }
  EXPECT_TRUE(edges[3].is_wildcard);
  EXPECT_FALSE(edges[4].is_wildcard);
  EXPECT_EQ(edges[4].alias, "c");
  EXPECT_EQ(edges[4].line_number, 1);
  EXPECT_EQ(edges[0].line_number, 4);

  // A wildcard import of a project module points at that module's file.
  std::vector<ImportEdge> star;
  // The wildcard's module "pkg.sub" is in the map, so its mapped file is used instead of a made-up
  // path.
  append_import_edges({"main.py", "main"}, {relative("pkg.sub", 0, {}, true)}, modules, star);
  ASSERT_EQ(star.size(), 1u);
  EXPECT_EQ(star[0].target_file, "pkg/sub.py");
}

// Every file is known by its module path. An __init__ is also known by its package name, and a
// top-level "src." prefix adds names without it. A real module path keeps its file against such an
// extra name. Between two extra names, or two real paths, the later file wins. The bare
// "__init__.py" adds no empty name.
TEST(BuildModuleMap, KnowsSourceLayoutsAndPackagesUnderTheirImportNames) {
  const std::vector<FileKeys> files = {
      {"src/dispatch/__init__.py", "src.dispatch.__init__"},
      {"src/dispatch/auth/models.py", "src.dispatch.auth.models"},
      {"dispatch/auth/models.py", "dispatch.auth.models"},  // a real module path beats an extra name
      {"pkg/__init__.py", "pkg.__init__"},
      {"src/pkg/__init__.py", "src.pkg.__init__"},  // a later extra name replaces an earlier one
      {"__init__.py", "__init__"},
      {"lib/src/x.py", "lib.src.x"},  // only a top-level src folder is left out
      {"a.py", "a"},
      {"a.py.py", "a"},  // two files of one module path: the later one
  };
  const ModuleMap modules = build_module_map(files);
  const std::pair<const char*, const char*> expected[] = {
      {"src.dispatch.__init__", "src/dispatch/__init__.py"},
      {"src.dispatch", "src/dispatch/__init__.py"},
      {"dispatch.__init__", "src/dispatch/__init__.py"},
      {"dispatch", "src/dispatch/__init__.py"},
      {"src.dispatch.auth.models", "src/dispatch/auth/models.py"},
      {"dispatch.auth.models", "dispatch/auth/models.py"},
      {"pkg.__init__", "pkg/__init__.py"},
      {"pkg", "src/pkg/__init__.py"},
      {"src.pkg.__init__", "src/pkg/__init__.py"},
      {"src.pkg", "src/pkg/__init__.py"},
      {"__init__", "__init__.py"},
      {"lib.src.x", "lib/src/x.py"},
      {"a", "a.py.py"},
  };
  for (const auto& [name, file] : expected) {
    auto it = modules.find(name);
    ASSERT_NE(it, modules.end()) << name;
    EXPECT_EQ(it->second, file) << name;
  }
  // Comparing the size proves that the map holds none but the expected names.
  EXPECT_EQ(modules.size(), std::size(expected));  // no other name: not "", not "x" for lib/src/x.py
}

// A src/__init__.py anywhere in the list makes src a package. Then no src file gets a name without
// the prefix, and "src" itself is known through its __init__.
TEST(BuildModuleMap, ASourceFolderThatIsAPackageIsKnownOnlyUnderItsOwnName) {
  // Were src/logging.py also "logging", every import of the standard library's would reach it.
  const ModuleMap modules = build_module_map(std::vector<FileKeys>{
      {"src/logging.py", "src.logging"},
      {"src/pkg/__init__.py", "src.pkg.__init__"},
      {"src/__init__.py", "src.__init__"},  // found wherever it comes in the walk
  });
  const std::pair<const char*, const char*> expected[] = {
      {"src.logging", "src/logging.py"},
      {"src.pkg.__init__", "src/pkg/__init__.py"},
      {"src.pkg", "src/pkg/__init__.py"},
      {"src.__init__", "src/__init__.py"},
      {"src", "src/__init__.py"},
  };
  for (const auto& [name, file] : expected) {
    auto it = modules.find(name);
    ASSERT_NE(it, modules.end()) << name;
    EXPECT_EQ(it->second, file) << name;
  }
  EXPECT_EQ(modules.size(), std::size(expected));  // not "logging", "pkg" nor "__init__"
}

// From src.shop.cli, "from shop import Order, orders" gives two edges. "shop.Order" is no module
// and falls back to the package's __init__, while "shop.orders" is one. "import shop.orders" and
// "from . import orders" (which resolves to src.shop.orders) both reach orders.py.
TEST(AppendImportEdges, ImportsOfAPackageAndOfASourceLayoutReachTheirFiles) {
  const ModuleMap modules = build_module_map(std::vector<FileKeys>{
      {"src/shop/__init__.py", "src.shop.__init__"}, {"src/shop/orders.py", "src.shop.orders"}});
  parser::ParsedImport module_import;
  module_import.module = "shop.orders";
  std::vector<ImportEdge> edges;
  append_import_edges({"src/shop/cli.py", "src.shop.cli"},
                      {relative("shop", 0, {"Order", "orders"}), module_import, relative("", 1, {"orders"})},
                      modules, edges);
  std::vector<std::string> targets;
  for (const ImportEdge& edge : edges) targets.push_back(edge.target_file);
  EXPECT_EQ(targets, (std::vector<std::string>{"src/shop/__init__.py", "src/shop/orders.py", "src/shop/orders.py",
                                               "src/shop/orders.py"}));
}

// The caller is prefixed with the module path, and an empty caller leaves the module path alone.
// The call type is Async when the call is async, otherwise Method for an attribute call, otherwise
// Direct. The callee is kept as written.
TEST(AppendCallEdges, CallerIsQualifiedAndTypeFollowsAwaitThenAttribute) {
  auto call = [](std::string caller, std::string callee, bool is_async, bool is_method) {
    parser::ParsedCall c;
    c.caller = std::move(caller);
    c.callee = std::move(callee);
    c.line = 7;
    c.is_async = is_async;
    c.is_method = is_method;
    return c;
  };
  std::vector<CallEdge> edges;
  append_call_edges({"app/jobs.py", "app.jobs"},
                    {call("Worker.run", "obj.run", true, true), call("helper", "self.save", false, true),
                     call("helper", "print", false, false), call("", "setup", false, false)},
                    edges);
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0].caller_qualified_name, "app.jobs.Worker.run");
  EXPECT_EQ(edges[0].call_type, CallType::Async);
  EXPECT_EQ(edges[1].call_type, CallType::Method);
  EXPECT_EQ(edges[2].call_type, CallType::Direct);
  EXPECT_EQ(edges[2].callee_qualified_name, "print");
  EXPECT_EQ(edges[3].caller_qualified_name, "app.jobs");
  EXPECT_EQ(edges[3].caller_file, "app/jobs.py");
  EXPECT_EQ(edges[3].line_number, 7);
}

}  // namespace
}  // namespace tovik::atlas::scan
