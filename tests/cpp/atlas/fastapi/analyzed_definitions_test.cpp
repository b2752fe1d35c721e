// Collecting the analysed definitions of a project: relative and module paths, the class-qualified
// names the call edges use, files the access check denies or the parser rejects, and the ignore
// rules the scan honours.
#include "atlas/fastapi/analyzed_definitions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/temp_tree.h"

namespace tovik::atlas::fastapi {
namespace {

// The first message is logged for files the access check denies, the second for files the parser
// rejects; test-specific text lets the log checks match only this run.
const CollectMessages kMessages{"Skipping file denied during test analysis", "Failed to parse file during test analysis"};

// Qualified names of one file's definitions, in the order the collection returned them.
std::vector<std::string> names_of(const std::vector<AnalyzedDefinition>& defs, std::string_view file) {
  std::vector<std::string> out;
  for (const AnalyzedDefinition& d : defs) {
    if (d.file_path == file) out.push_back(qualified_name(d));
  }
  return out;
}

// Empty module or class parts are skipped rather than leaving a leading dot: "" and "Settings"
// with load give "Settings.load".
TEST(QualifiedName, JoinsModuleClassesAndName) {
  struct Case {
    const char* module;
    const char* class_path;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"app.api.users", "", "list_users", "app.api.users.list_users"},
      {"app.repo", "Repo", "create_user", "app.repo.Repo.create_user"},
      {"app.repo", "Outer.Inner", "run", "app.repo.Outer.Inner.run"},
      {"", "", "main", "main"},
      {"", "Settings", "load", "Settings.load"},
  };
  for (const Case& c : cases) {
    AnalyzedDefinition d;
    d.module_path = c.module;
    d.definition.class_path = c.class_path;
    d.definition.name = c.name;
    EXPECT_EQ(qualified_name(d), c.expected) << c.module << " / " << c.class_path << " / " << c.name;
  }
}

// Of the files written, only users.py and main.py yield definitions. __init__.py is empty,
// broken.py fails to parse, db_password.py is denied, the __pycache__ file is skipped and
// notes.txt is not Python.
TEST(CollectAnalyzedDefinitions, ParsesAllowedFilesWithTheirPaths) {
  test_support::TempTree tree("proj");
  tree.write("app/__init__.py");
  tree.write("app/api/users.py",
             "from fastapi import APIRouter\n"
             "router = APIRouter()\n"
             "@router.get('/users')\n"
             "async def list_users():\n"
             "    return []\n"
             "class Repo:\n"
             "    def create_user(self):\n"
             "        pass\n");
  tree.write("main.py", "def main():\n    pass\n");
  tree.write("broken.py", "def broken(:\n");
  tree.write("db_password.py", "def secret():\n    pass\n");
  tree.write("__pycache__/cached.py", "def cached():\n    pass\n");
  tree.write("notes.txt", "def not_python():\n");

  test_support::LogLines logs;
  auto defs = collect_analyzed_definitions(tree.root(), core::ProjectConfig{}, kMessages);
  ASSERT_TRUE(defs.has_value()) << defs.error().to_string();

  std::map<std::string, std::string> module_of;
  // The map holds only files that produced at least one definition, with slashes in the relative
  // path turned into module dots.
  for (const AnalyzedDefinition& d : *defs) module_of[d.file_path] = d.module_path;
  const std::map<std::string, std::string> expected{{"app/api/users.py", "app.api.users"}, {"main.py", "main"}};
  EXPECT_EQ(module_of, expected);

  // Definitions of one file stay in the parser's order, methods qualified by their class.
  EXPECT_EQ(names_of(*defs, "app/api/users.py"),
            (std::vector<std::string>{"app.api.users.list_users", "app.api.users.Repo",
                                      "app.api.users.Repo.create_user"}));
  EXPECT_EQ(names_of(*defs, "main.py"), (std::vector<std::string>{"main.main"}));
  for (const AnalyzedDefinition& d : *defs) {
    // Decorator analysis survives collection: the routed function keeps its fastapi_route tag.
    if (d.definition.name == "list_users") {
      EXPECT_TRUE(d.definition.has_tag("fastapi_route"));
    }
  }

  EXPECT_EQ(logs.count({"DEBUG", "Skipping file denied during test analysis", "db_password.py"}), 1u);
  EXPECT_EQ(logs.count({"WARN", "Failed to parse file during test analysis", "broken.py", "error="}), 1u);
  // Every file is judged before any is parsed, whatever the walk order.
  const int denied = logs.find({"Skipping file denied during test analysis"});
  const int failed = logs.find({"Failed to parse file during test analysis"});
  // The denied line must exist (find gives a non-negative index) and come before the parse failure
  // in the log.
  EXPECT_GE(denied, 0);
  EXPECT_LT(denied, failed);
}

// A project with no Python files is a success with no definitions, not an error.
TEST(CollectAnalyzedDefinitions, ProjectWithoutPythonFilesGivesNothing) {
  test_support::TempTree tree("empty");
  tree.write("README.md", "# nothing\n");
  auto defs = collect_analyzed_definitions(tree.root(), core::ProjectConfig{}, kMessages);
  ASSERT_TRUE(defs.has_value());
  EXPECT_TRUE(defs->empty());
}

// A configured ignore glob and a denied directory both keep their files out, leaving only keep.py.
TEST(CollectAnalyzedDefinitions, ConfiguredIgnorePatternsAndSecurityApply) {
  test_support::TempTree tree("proj");
  tree.write("keep.py", "def kept():\n    pass\n");
  tree.write("generated/gen.py", "def generated():\n    pass\n");
  tree.write("vault/key.py", "def hidden():\n    pass\n");
  core::ProjectConfig config;
  config.atlas.ignore_patterns = {"generated/**"};
  config.security.denied_directories = {"vault"};
  auto defs = collect_analyzed_definitions(tree.root(), config, kMessages);
  ASSERT_TRUE(defs.has_value());
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0].file_path, "keep.py");
  EXPECT_EQ((*defs)[0].module_path, "keep");
}

// A missing root fails as a walk error rather than giving an empty list.
TEST(CollectAnalyzedDefinitions, UnwalkableRootIsAWalkError) {
  test_support::TempTree tree;
  auto defs = collect_analyzed_definitions(tree.path("missing"), core::ProjectConfig{}, kMessages);
  ASSERT_FALSE(defs.has_value());
  EXPECT_TRUE(defs.error().is<core::atlas_errors::WalkError>()) << defs.error().to_string();
}

}  // namespace
}  // namespace tovik::atlas::fastapi
