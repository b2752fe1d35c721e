// The JSON form of a capsule: every key at every level, nulls for absent texts, unsigned counts
// and scores widened from single precision without rounding.
#include "atlas/fastapi/capsule_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::atlas::fastapi {
namespace {

// nlohmann::json's default object type keeps its keys in a sorted map, so this list always comes
// out sorted, and comparing it with a sorted vector checks both which keys exist and their order.
std::vector<std::string> keys(const nlohmann::json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Only a few fields are set here. Everything left at its default must still be written, which is
// how the test sees a null method and operation_id, zero counts, a false cache_hit and the strict
// key.
TruthCapsule sample() {
  TruthCapsule capsule;
  capsule.capsule_id = "fastapi_capsule::/x:app.x";
  capsule.resolved_by = "method_path";
  capsule.mode = "static";
  capsule.is_partial = true;
  capsule.endpoint.path_template = "/x";
  capsule.endpoint.handler_qualified_name = "app.x";
  // The score is a float. Widening 0.9f / 2.0f to double gives 0.44999998807907104, not 0.45, and
  // the assertion below compares that exact double, so any decimal rounding on output would fail
  // it.
  capsule.groups.dependencies.push_back(
      CapsuleItem{CapsuleSpan{"app.py", 3, 4, "dependency", "app.dep", std::nullopt, std::nullopt}, {"ast:depends"},
                  0.9f / 2.0f});
  capsule.unresolved.push_back(UnresolvedEdge{"call_edge", "print", std::nullopt});
  capsule.stats.elapsed_ms = 7;
  return capsule;
}

TEST(TruthCapsuleJsonTest, WritesEveryKeyInSortedOrder) {
  auto json = truth_capsule_to_json(sample());
  ASSERT_TRUE(json);
  EXPECT_EQ(keys(*json), (std::vector<std::string>{"capsule_id", "endpoint", "groups", "is_partial", "mode",
                                                   "resolved_by", "stats", "strict", "unresolved"}));
  EXPECT_EQ((*json)["endpoint"],
            (nlohmann::json{{"handler_qualified_name", "app.x"}, {"method", nullptr}, {"operation_id", nullptr},
                            {"path_template", "/x"}}));
  EXPECT_EQ(keys((*json)["groups"]), (std::vector<std::string>{"call_slice", "dependencies", "exceptions", "handler",
                                                               "middleware", "route_wiring", "schemas", "tests"}));
  EXPECT_EQ((*json)["groups"]["tests"], nlohmann::json::array());
  const nlohmann::json& item = (*json)["groups"]["dependencies"][0];
  EXPECT_EQ(keys(item), (std::vector<std::string>{"evidence", "score", "span"}));
  EXPECT_EQ(item["score"].get<double>(), 0.44999998807907104);
  EXPECT_EQ(item["span"], (nlohmann::json{{"end_line", 4u}, {"file_path", "app.py"}, {"hash", nullptr},
                                          {"kind", "dependency"}, {"snippet", nullptr}, {"start_line", 3u},
                                          {"symbol", "app.dep"}}));
  // nlohmann::json compares numbers by value across signed and unsigned types, so the equality
  // above would also pass for signed integers; this check pins the stored type.
  EXPECT_TRUE(item["span"]["start_line"].is_number_unsigned());
  EXPECT_EQ((*json)["unresolved"],
            (nlohmann::json::array({{{"detail", "print"}, {"kind", "call_edge"}, {"location", nullptr}}})));
  EXPECT_EQ((*json)["stats"], (nlohmann::json{{"cache_hit", false}, {"db_queries", 0u}, {"elapsed_ms", 7u},
                                              {"files_parsed", 0u}, {"files_read", 0u}}));
  EXPECT_TRUE((*json)["stats"]["elapsed_ms"].is_number_unsigned());
}

TEST(TruthCapsuleJsonTest, RefusesTextThatIsNotUtf8) {
  TruthCapsule capsule = sample();
  // The byte 0xFF never occurs in valid UTF-8, so one bad path inside a nested span is enough to
  // make the whole conversion return an error.
  capsule.groups.dependencies.front().span.file_path = "bad\xff.py";
  auto json = truth_capsule_to_json(capsule);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, kInvalidTextUtf8);
}

}  // namespace
}  // namespace tovik::atlas::fastapi
