// Duplicate detection: the normalised signature, which signatures qualify, the same-file gap, the
// sampling of large groups, the comparison cap and its warning, and the reported pairs.
#include "atlas/analyses/duplicates.h"

#include <gtest/gtest.h>

#include <set>

#include "graph_fixtures.h"
#include "support/log_lines.h"

namespace tovik::atlas::analyses {
namespace {

using testing::artifact;

// The fixture sets line_end to line + 1, which is why a match reports spans such as {10, 11}.
Artifact with_signature(std::string qualified_name, std::string signature, std::string file, int64_t line = 1) {
  Artifact a = artifact(std::move(qualified_name), ArtifactKind::Function, std::move(file), line);
  a.signature = std::move(signature);
  return a;
}

/// `count` functions with one signature, each in its own file.
std::vector<Artifact> group_of(const std::string& prefix, int count, const std::string& signature) {
  std::vector<Artifact> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(with_signature(prefix + std::to_string(i) + ".f", signature, prefix + std::to_string(i) + ".py"));
  }
  return out;
}

// Only the text after each ':' up to the next ',' or ')' survives, an unannotated parameter leaves
// an empty slot, the name before '(' is dropped, and a return annotation leaves just '->'. The
// Dict case shows the split: ' int]' after the inner comma has no ':' and so adds an empty slot.
TEST(DuplicatesTest, NormalisedSignatureKeepsOnlyTheAnnotationShape) {
  struct Case {
    std::string signature;
    std::string expected;
  };
  const Case cases[] = {
      {"(a: int, b: str) -> bool", "(int,str)->"},
      {"(a: int, b: str)", "(int,str)"},
      {"f(a, b)", "(,)"},
      {"(self, a: int, b: str) -> int", "(,int,str)->"},
      {"(a: Dict[str, int], b: str)", "(Dict[str,,str)"},  // a comma ends the annotation
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_signature(c.signature), c.expected) << c.signature;
}

// The cases place the length cut between 9 and 11 bytes: "(int,str)" is refused while
// "(int,str)->" qualifies, and surrounding spaces do not stop a signature from qualifying.
TEST(DuplicatesTest, OnlyAnnotatedSignaturesWithALongEnoughKeyQualify) {
  struct Case {
    std::string signature;
    bool reported;
  };
  const Case cases[] = {
      {"get_user(user_id, db)", false},  // the form a scan stores: no annotations
      {"(a: int)", false},               // one ":" only
      {"(a: int, b: str)", false},       // key "(int,str)" is 9 bytes
      {"(a: int, b: str, c: bool)", true},
      {"  (a: int, b: str) -> bool  ", true},
      {"(self) -> None", false},
      {"(*args, **kwargs)", false},
      {"() -> None", false},
      {"(a:", false},  // shorter than 5 bytes
  };
  for (const Case& c : cases) {
    // Two functions in different files share each signature, so a qualifying one yields exactly
    // one pair.
    const std::vector<Artifact> artifacts = {with_signature("app.a.f", c.signature, "app/a.py"),
                                             with_signature("app.b.g", c.signature, "app/b.py")};
    EXPECT_EQ(detect_duplicates(artifacts).size(), c.reported ? 1u : 0u) << c.signature;
  }
}

TEST(DuplicatesTest, APairIsReportedWithBothArtifactsAndASuggestion) {
  // get_user and get_order both normalise to "(int,str)->"; other normalises to "(,int,str)->" and
  // has no partner, so the one match keeps both names, their files and spans, and a suggestion
  // naming the short symbol names.
  const std::vector<Artifact> artifacts = {
      with_signature("app.users.get_user", "(a: int, b: str) -> bool", "app/users.py", 10),
      with_signature("app.orders.get_order", "(x: int, y: str) -> int", "app/orders.py", 3),
      with_signature("app.orders.other", "(self, a: int, b: str) -> int", "app/orders.py", 40),
  };
  const std::vector<DuplicateMatch> expected = {DuplicateMatch{
      "app.users.get_user", "app.orders.get_order", "app/users.py", "app/orders.py", {10, 11}, {3, 4}, 0.95,
      MatchType::SimilarSignature,
      "Consider creating a generic function to replace 'get_user' and 'get_order'"}};
  EXPECT_EQ(detect_duplicates(artifacts), expected);
  EXPECT_EQ(match_type_text(expected[0].match_type), "similar_signature");
}

TEST(DuplicatesTest, DefinitionsCloseTogetherInOneFileAreNotReported) {
  struct Case {
    std::string file_b;
    int64_t line_b;
    bool reported;
  };
  const Case cases[] = {{"app/a.py", 20, false}, {"app/a.py", 21, true}, {"app//a.py", 5, false},
                        {"app/./a.py", 5, false}, {"./app/a.py", 5, true}, {"app/b.py", 2, true}};
  for (const Case& c : cases) {
    const std::vector<Artifact> artifacts = {with_signature("app.a.f", "(a: int, b: str, c: int)", "app/a.py", 1),
                                             with_signature("app.a.g", "(a: int, b: str, c: int)", c.file_b, c.line_b)};
    EXPECT_EQ(detect_duplicates(artifacts).size(), c.reported ? 1u : 0u) << c.file_b << ":" << c.line_b;
  }
}

// Both sides of every pair, so the set shows which members the sample kept.
std::set<std::string> names_in(const std::vector<DuplicateMatch>& matches) {
  std::set<std::string> names;
  for (const DuplicateMatch& m : matches) {
    names.insert(m.artifact_a);
    names.insert(m.artifact_b);
  }
  return names;
}

TEST(DuplicatesTest, LargeGroupsAreSampledEvenly) {
  struct Case {
    int members;
    int step;
  };
  // The expected sample takes every step-th member up to 100: 250 members give m0, m2, ... m198,
  // and 150 give m0 to m99.
  const Case cases[] = {{250, 2}, {150, 1}};
  for (const Case& c : cases) {
    test_support::LogLines logs;
    const auto matches = detect_duplicates(group_of("m", c.members, "(a: int, b: str, c: int)"));
    std::set<std::string> expected;
    for (int i = 0; i < 100; ++i) expected.insert("m" + std::to_string(i * c.step) + ".f");
    EXPECT_EQ(names_in(matches), expected) << c.members;
    // 100 sampled members give 100 * 99 / 2 = 4950 comparisons, each one a match because the
    // signatures are equal.
    EXPECT_EQ(matches.size(), 4950u) << c.members;
    EXPECT_EQ(logs.count({"WARN", "tovik_atlas::analysis::duplicates", "Large signature group detected, sampling "
                          "subset for comparison", "signature=\"(int,str,int)\"",
                          ("group_size=" + std::to_string(c.members)).c_str(), "max_size=100"}),
              1u);
    EXPECT_EQ(logs.count({"Duplicate detection completed", "groups_processed=1", "groups_sampled=1",
                          "total_comparisons=4950", "matches_found=4950"}),
              1u);
  }
}

TEST(DuplicatesTest, TheComparisonCapStopsTheWholeRun) {
  std::vector<Artifact> artifacts;
  for (const char* prefix : {"a", "b", "c"}) {
    // The prefix goes into the first annotation, so the three groups normalise to different keys,
    // such as "(a,int,int)".
    for (const Artifact& a : group_of(prefix, 100, std::string("(x: ") + prefix + ", y: int, z: int)")) artifacts.push_back(a);
  }
  test_support::LogLines logs;
  const auto matches = detect_duplicates(artifacts);
  EXPECT_EQ(matches.size(), 10000u);
  // 9900 comparisons for the first two groups leave 100 for the third: its member 0 against the
  // 99 others, then member 1 against member 2.
  size_t third = 0;
  for (const DuplicateMatch& m : matches) third += m.artifact_a.starts_with("c") ? 1 : 0;
  EXPECT_EQ(third, 100u);
  // The last comparison allowed is the run's 10000th; after c0.f's 99 pairs it is c1.f against
  // c2.f.
  EXPECT_EQ(matches.back().artifact_a, "c1.f");
  EXPECT_EQ(matches.back().artifact_b, "c2.f");
  EXPECT_EQ(logs.count({"WARN", "Hit maximum comparison limit, stopping early", "max_comparisons=10000"}), 1u);
  // Stopping at the cap skips the completion line that an uncapped run logs.
  EXPECT_FALSE(logs.any_contains("Duplicate detection completed"));
}

TEST(DuplicatesTest, AScannedIndexHasNoCandidatesAndSaysSo) {
  // Unannotated signatures such as "f(a, b, c)" and a class without one give no group, yet the
  // completion line is still logged at DEBUG with every count at zero.
  std::vector<Artifact> artifacts = {with_signature("app.a.f", "f(a, b, c)", "app/a.py"),
                                     with_signature("app.b.f", "f(a, b, c)", "app/b.py"),
                                     artifact("app.c.C", ArtifactKind::Class, "app/c.py")};
  test_support::LogLines logs;
  EXPECT_TRUE(detect_duplicates(artifacts).empty());
  EXPECT_EQ(logs.count({"DEBUG", "Duplicate detection completed", "groups_processed=0", "groups_sampled=0",
                        "total_comparisons=0", "matches_found=0"}),
            1u);
}

}  // namespace
}  // namespace tovik::atlas::analyses
