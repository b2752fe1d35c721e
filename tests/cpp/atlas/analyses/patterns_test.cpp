// Architectural pattern detection: grouping by class, each detector's words, thresholds and
// confidence formulas, the module CRUD detector's files and names, and the confidence filter.
#include "atlas/analyses/patterns.h"

#include <gtest/gtest.h>

#include "graph_fixtures.h"

namespace tovik::atlas::analyses {
namespace {

using testing::artifact;
using Artifacts = std::vector<Artifact>;

/// The class `module.name` with one method per name, all in `file`.
Artifacts class_with(const std::string& module, const std::string& name, const std::vector<std::string>& methods,
                     bool class_indexed = true, const std::string& file = "app/m.py") {
  // With class_indexed false the class artifact is left out, and the tests use this to show that
  // methods alone still form a class group.
  Artifacts out;
  if (class_indexed) out.push_back(artifact(module + "." + name, ArtifactKind::Class, file));
  for (const std::string& m : methods) out.push_back(artifact(module + "." + name + "." + m, ArtifactKind::Method, file));
  return out;
}

Artifacts functions_in(const std::string& file, const std::vector<std::string>& names,
                       ArtifactKind kind = ArtifactKind::Function) {
  Artifacts out;
  // Every name is put under module "mod", so a module finding's name must come from the file path,
  // not from the qualified name.
  for (const std::string& n : names) out.push_back(artifact("mod." + n, kind, file));
  return out;
}

/// (type text, name, confidence) of each finding, enough to compare most expectations.
struct Brief {
  std::string type;
  std::string name;
  double confidence;
  bool operator==(const Brief&) const = default;
};

std::vector<Brief> briefs(const std::vector<DetectedPattern>& found) {
  std::vector<Brief> out;
  for (const DetectedPattern& p : found) out.push_back(Brief{std::string(pattern_type_text(p.pattern_type)), p.name, p.confidence});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Brief& b) {
  return os << "{" << b.type << ", " << b.name << ", " << b.confidence << "}";
}

TEST(PatternsTest, GroupsClassesAndMethodsByBareClassName) {
  const Artifacts artifacts = {artifact("app.a.Config", ArtifactKind::Class, "app/a.py"),
                               artifact("app.a.Config.load", ArtifactKind::Method, "app/a.py"),
                               artifact("app.b.Outer.Inner.run", ArtifactKind::Method, "app/b.py"),
                               artifact("app.c.Config", ArtifactKind::Class, "app/c.py"),
                               artifact("app.c.helper", ArtifactKind::Function, "app/c.py"),
                               artifact("Lonely", ArtifactKind::Class, "lonely.py"),
                               artifact("..", ArtifactKind::Method, "dots.py")};
  // A class is grouped under its last part and a method under the part before its last.
  // app.a.Config and app.c.Config merge, and groups keep the order of their first member. The
  // function app.c.helper joins no group, and "Lonely", a single part, lands in none.
  const std::vector<ClassGroup> groups = group_methods_by_class(artifacts);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].class_name, "Config");
  // The members are the classes and methods of the group in input order, compared by address, so
  // the groups point into `artifacts` rather than holding copies.
  EXPECT_EQ(groups[0].members, (std::vector<const Artifact*>{&artifacts[0], &artifacts[1], &artifacts[3]}));
  EXPECT_EQ(groups[1].class_name, "Inner");
  EXPECT_EQ(groups[2].class_name, "");  // ".." has three empty parts
}

TEST(PatternsTest, AServiceClassWithCrudMethods) {
  const Artifacts artifacts = class_with("app.orders", "OrderService", {"create_order", "get_order", "list_orders"});
  // Three CRUD verbs give 0.75. The name ends in Service, and its four members, the class plus
  // three methods, give min(4/10, 0.4) + 0.6 = 1.0. The explanation counts the class artifact
  // among its "4 methods".
  const std::vector<DetectedPattern> found = detect_architectural_patterns(artifacts, 0.5);
  const std::vector<DetectedPattern> expected = {
      DetectedPattern{PatternType::Crud, "OrderService", "app/m.py", 0.75,
                      {"app.orders.OrderService", "app.orders.OrderService.create_order",
                       "app.orders.OrderService.get_order", "app.orders.OrderService.list_orders"},
                      {"create", "get", "list"},
                      "Class 'OrderService' implements CRUD operations: create, get, list"},
      DetectedPattern{PatternType::ServiceLayer, "OrderService", "app/m.py", 1.0, {}, {},
                      "Class 'OrderService' is a service layer component (4 methods)"},
  };
  EXPECT_EQ(found, expected);
}

TEST(PatternsTest, DetectorsByCase) {
  struct Case {
    const char* name;
    Artifacts artifacts;
    std::vector<Brief> expected;
  };
  const Case cases[] = {
      {"nothing_indexed", {}, {}},
      {"one_verb_in_two_names_is_no_crud", class_with("m", "Users", {"get_by_id", "get_all"}), {}},
      {"thread_pool_reads_and_created_at_creates",
       class_with("m", "Pool", {"thread_pool", "created_at", "update"}, false), {{"crud", "Pool", 0.75}}},
      {"four_verbs_cap_at_one",
       class_with("m", "Box", {"create", "read", "update", "delete", "remove"}, false),
       {{"crud", "Box", 1.0}}},
      {"store_without_methods_is_no_repository", class_with("m", "UserStore", {}), {}},
      {"store_with_two_words_is_a_repository", class_with("m", "UserStore", {"save", "find_all"}),
       {{"repository", "UserStore", 0.4 + (2.0 / 7.0) * 0.6}}},
      {"plain_class_with_five_words_is_not", class_with("m", "Plain", {"find", "save", "delete_x", "query", "fetch"}),
       {}},
      {"plain_class_with_six_words_is",
       class_with("m", "Plain", {"find_by_x", "save", "get_by_y", "query", "fetch"}, false),
       {{"repository", "Plain", 0.0 + (6.0 / 7.0) * 0.6}}},
      {"factory_by_name_alone", class_with("m", "WidgetFactory", {}), {{"factory", "WidgetFactory", 0.5}}},
      {"factory_by_two_prefixes", class_with("m", "Maker", {"make_a", "new_b"}, false), {{"factory", "Maker", 0.5}}},
      {"one_prefix_is_not_enough", class_with("m", "Maker", {"make_a"}, false), {}},
      {"service_needs_more_than_the_class", class_with("m", "UserService", {}), {}},
      {"service_word_must_end_the_name", class_with("m", "Services", {"run", "stop"}), {}},
      {"service_of_two", class_with("m", "JobManager", {"run"}), {{"service_layer", "JobManager", 0.8}}},
      {"service_of_three", class_with("m", "EventHandler", {"run", "stop"}),
       {{"service_layer", "EventHandler", std::min(3.0 / 10.0, 0.4) + 0.6}}},
      {"instance_anywhere_in_a_name_is_a_singleton", class_with("m", "Registry", {"instances_count"}, false),
       {{"singleton", "Registry", 0.7}}},
      {"get_instance_is_one_factory_prefix_only", class_with("m", "Settings", {"get_instance"}, false),
       {{"singleton", "Settings", 0.7}}},
  };
  // The service cases trace the formula min(members/10, 0.4) + 0.6: JobManager has 2 members, so
  // 0.8. The plain repository cases add no name bonus: five words give 5/7*0.6, about 0.43, under
  // the 0.5 minimum passed here, while six give about 0.51. The CRUD words are found anywhere in a
  // name: "thread_pool" holds "read" and "created_at" holds "create".
  for (const Case& c : cases) EXPECT_EQ(briefs(detect_architectural_patterns(c.artifacts, 0.5)), c.expected) << c.name;
}

TEST(PatternsTest, ModuleCrudNeedsThreeFunctionsAndThreeVerbs) {
  struct Case {
    const char* name;
    Artifacts artifacts;
    std::vector<Brief> expected;
  };
  const Case cases[] = {
      {"two_functions_never", functions_in("app/users.py", {"create_user", "get_and_delete_and_list"}), {}},
      {"three_functions", functions_in("app/users.py", {"create_user", "get_user", "delete_user"}),
       {{"crud", "users", 0.75}}},
      {"async_and_endpoints_count",
       [] {
         Artifacts a = functions_in("app/api.py", {"create_item"}, ArtifactKind::AsyncFunction);
         for (Artifact& x : functions_in("app/api.py", {"read_item", "update_item"}, ArtifactKind::Endpoint)) a.push_back(x);
         return a;
       }(),
       {{"crud", "api", 0.75}}},
      {"methods_do_not_count_for_modules",
       class_with("app.users", "Users", {"create_user", "get_user", "delete_user"}, false, "app/users.py"),
       {{"crud", "Users", 0.75}}},
      {"functions_do_not_count_for_classes",
       [] {
         Artifacts a = class_with("mod", "Thing", {"create"}, true);
         for (Artifact& x : functions_in("app/m.py", {"get_a", "update_b"})) a.push_back(x);
         return a;
       }(),
       {}},
  };
  // Module CRUD needs three functions even when two names hold four verbs. Async functions and
  // endpoints count as functions, but methods do not. Functions in a class's file do not add verbs
  // to that class.
  for (const Case& c : cases) EXPECT_EQ(briefs(detect_architectural_patterns(c.artifacts, 0.5)), c.expected) << c.name;

  const auto found = detect_architectural_patterns(functions_in("app/users.py", {"create_user", "get_user", "delete_user"}), 0.5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file_path, "app/users.py");
  // Artifacts and indicators both follow input order, and each verb is listed once.
  EXPECT_EQ(found[0].artifacts, (std::vector<std::string>{"mod.create_user", "mod.get_user", "mod.delete_user"}));
  EXPECT_EQ(found[0].indicators, (std::vector<std::string>{"create", "get", "delete"}));
  EXPECT_EQ(found[0].explanation, "Module 'users' implements CRUD operations: create, get, delete");
}

// The trailing slash is dropped from "app/users.py/", and ".env" keeps its leading dot. When the
// last part is ".." or the path is "" or "/", the whole path is used as the name.
TEST(PatternsTest, ModuleNameIsTheFileNameWithoutItsLastExtension) {
  struct Case {
    std::string file;
    std::string name;
  };
  const Case cases[] = {{"app/services/users.py", "users"}, {"users.py", "users"},   {"app/archive.tar.py", "archive.tar"},
                        {"app/.env", ".env"},               {"app/Makefile", "Makefile"}, {"app/users.py/", "users"},
                        {"", ""},                           {"app/..", "app/.."},  {"/", "/"}};
  for (const Case& c : cases) {
    const auto found = detect_architectural_patterns(functions_in(c.file, {"create", "get", "delete"}), 0.5);
    ASSERT_EQ(found.size(), 1u) << c.file;
    EXPECT_EQ(found[0].name, c.name) << c.file;
    EXPECT_EQ(found[0].file_path, c.file);
  }
}

TEST(PatternsTest, ClassesOfOneNameShareAGroupAndTheFirstFile) {
  Artifacts artifacts = class_with("app.a", "Config", {"create"}, true, "app/a.py");
  // Two classes named Config in different files share one group. Together they hold three CRUD
  // verbs, and the finding takes the file of the group's first member.
  for (Artifact& a : class_with("app.b", "Config", {"get", "delete"}, true, "app/b.py")) artifacts.push_back(a);
  const auto found = detect_architectural_patterns(artifacts, 0.5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pattern_type, PatternType::Crud);
  EXPECT_EQ(found[0].file_path, "app/a.py");
  // The five artifacts are two class artifacts and three methods.
  EXPECT_EQ(found[0].artifacts.size(), 5u);
}

TEST(PatternsTest, FindingsComeDetectorByDetectorAndTheFilterKeepsOrder) {
  Artifacts artifacts = class_with("app", "UserRepo", {"create", "get", "find_instance", "save"}, false);
  for (Artifact& a : functions_in("app/svc.py", {"create_x", "list_x", "remove_x"})) artifacts.push_back(a);
  const std::vector<Brief> all = {{"crud", "UserRepo", 0.75},
                                  {"crud", "svc", 0.75},
                                  {"repository", "UserRepo", 0.4 + (2.0 / 7.0) * 0.6},
                                  {"singleton", "UserRepo", 0.7}};
  // The findings come grouped by detector: all CRUD findings (class, then module) first, then
  // repository, then singleton. "find_instance" makes UserRepo a singleton.
  EXPECT_EQ(briefs(detect_architectural_patterns(artifacts, 0.5)), all);
  // A minimum of 0.75 keeps findings of exactly 0.75, so the bound is inclusive. The filter drops
  // from a list without reordering it.
  EXPECT_EQ(briefs(detect_architectural_patterns(artifacts, 0.75)),
            (std::vector<Brief>{{"crud", "UserRepo", 0.75}, {"crud", "svc", 0.75}}));
  EXPECT_TRUE(detect_architectural_patterns(artifacts, 0.8).empty());
}

}  // namespace
}  // namespace tovik::atlas::analyses
