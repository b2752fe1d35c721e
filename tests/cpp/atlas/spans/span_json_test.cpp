// The JSON form of span lists: sorted keys, nulls for absent texts, the score as the exact
// widening of its 32-bit value, and the one failure (a path that is not UTF-8).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "atlas/records/span_hit.h"

namespace tovik::atlas {
namespace {

// The hits are given positionally: path, first line, last line, kind, snippet, score, and a flag
// whose true value gives evidence_type "grep". An absent kind or snippet becomes null, and keys
// come out sorted.
TEST(SpansToJsonTest, GrepAndArtifactHitsInListOrder) {
  const std::vector<SpanHit> hits = {
      {"app/users.py", 3, 3, std::nullopt, std::nullopt, 0.0f, true},
      {"app/api.py", 10, 24, "endpoint", "def f():\n", 0.9f, false},
  };
  auto json = spans_to_json(hits);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->dump(),
            R"([{"evidence_type":"grep","file_path":"app/users.py","kind":null,"line_end":3,"line_start":3,)"
            R"("score":0.0,"snippet":null},)"
            R"({"evidence_type":"artifact","file_path":"app/api.py","kind":"endpoint","line_end":24,)"
            R"("line_start":10,"score":0.8999999761581421,"snippet":"def f():\n"}])");
  // Line numbers are written as unsigned JSON numbers.
  EXPECT_TRUE((*json)[1]["line_start"].is_number_unsigned());
  // 0.9f holds the nearest float, so its exact widening is 0.8999999761581421, not 0.9.
  EXPECT_EQ((*json)[1]["score"].get<double>(), static_cast<double>(0.9f));
}

// NaN and both infinities become null instead of a number.
TEST(SpansToJsonTest, NonFiniteScoresBecomeNull) {
  for (float score : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
    auto json = spans_to_json({{"a.py", 1, 1, std::nullopt, std::nullopt, score, true}});
    ASSERT_TRUE(json.has_value());
    EXPECT_TRUE((*json)[0]["score"].is_null()) << score;
  }
}

// One non-UTF-8 path turns the whole result into an error, even though the first entry is valid.
TEST(SpansToJsonTest, PathThatIsNotUtf8FailsTheWholeList) {
  auto json = spans_to_json({{"ok.py", 1, 1, std::nullopt, std::nullopt, 0.0f, true},
                             {"bad\xFF.py", 1, 1, std::nullopt, std::nullopt, 0.0f, true}});
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().message, "path contains invalid UTF-8 characters");
}

// An existing "score" of any type is overwritten and other keys stay. The sorted dump puts "other"
// first.
TEST(SerializeScoreTest, ReplacesAnEarlierScore) {
  nlohmann::json object = {{"score", "old"}, {"other", 1}};
  serialize_score(object, 1.75f);
  EXPECT_EQ(object.dump(), R"({"other":1,"score":1.75})");
  serialize_score(object, 0.35f);
  // 0.35f widens exactly to 0.3499999940395355.
  EXPECT_EQ(object["score"].get<double>(), 0.3499999940395355);
}

}  // namespace
}  // namespace tovik::atlas
