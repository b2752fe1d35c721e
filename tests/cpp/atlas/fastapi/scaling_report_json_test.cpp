// The JSON form of the scaling report: every key of every record, absent values as null, the
// enumerations' texts, nested lists in order.
#include "atlas/fastapi/scaling_report_json.h"

#include <gtest/gtest.h>

namespace tovik::atlas::fastapi {
namespace {

using nlohmann::json;

// Lists an object's keys in iteration order. A default nlohmann::json object is backed by an
// ordered map, so the keys come back sorted, which is why the expected list is alphabetical rather
// than in declaration order.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Only policy_version is set; everything else is default-constructed. The JSON must still contain
// every key rather than leaving empty parts out.
TEST(ScalingReportJson, EmptyReportHasEveryKey) {
  FastapiScalingReport report;
  report.policy_version = "1.0";
  const json j = scaling_report_to_json(report);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"auth_wiring", "background_insights", "config_env_links", "db_patterns",
                                               "db_queries", "env_links", "external_calls", "lifespan_map",
                                               "middleware_stack", "policy_version", "side_effects", "stats",
                                               "test_links", "violations"}));
  // Stats is always a nested object of five zero counters, even for an empty report.
  EXPECT_EQ(j["stats"], json::parse(R"({"async_endpoints":0,"modules_with_endpoints":0,"sync_endpoints":0,
                                        "total_definitions":0,"total_endpoints":0})"));
  // Every list-valued key of an empty report is an empty array, never null or missing.
  for (const auto& [key, value] : j.items()) {
    if (key != "stats" && key != "policy_version") {
      EXPECT_EQ(value, json::array()) << key;
    }
  }
}

// One record of each kind is built with positional initializers, so this expected document also
// pins the order of each struct's fields. Reordering a struct's members would move values between
// keys here.
TEST(ScalingReportJson, EveryRecordInFull) {
  FastapiScalingReport r;
  r.policy_version = "2";
  // Positional order maps to total_definitions 5, total_endpoints 4, async_endpoints 3,
  // sync_endpoints 1 and modules_with_endpoints 2.
  r.stats = {5, 4, 3, 1, 2};
  // The first violation has every optional unset, and each one must come out as an explicit null.
  // ScopeKind::BackgroundTask is written as "background_task", while severities keep their
  // capitalized names.
  r.violations = {{ScopeKind::BackgroundTask, ScalingSeverity::Critical, "m", std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt},
                  {ScopeKind::Endpoint, ScalingSeverity::Low, "n", "a.py", "a.f", "s", "c"}};
  r.background_insights = {{"a.f", "a.py", "pandas.x", "pandas.", false, true}};
  r.lifespan_map = {{"db", "a", {"a.f", "a.py"}, true}};
  // The same CallHit is used as a nested entry in middleware_stack and twice in config_env_links.
  // This shows that nested lists are written in full and in order, with duplicates kept.
  const CallHit hit{"time.sleep", "time.", std::nullopt, ScalingSeverity::High};
  r.middleware_stack = {{"a.mw", "a.py", std::nullopt, true, 3, 9, {hit}}};
  r.side_effects = {{"a.f", "a.py", "session.commit", "commit"}};
  r.auth_wiring = {{"a.f", "a.py", true, 2, {"x", "y"}, true, true, {"jwt.decode"}, true, {"perm"}, true, false}};
  r.external_calls = {{"a.f", "a.py", "requests.get", "requests.", "external_http", ScalingSeverity::Medium}};
  r.db_queries = {{"a.f", "a.py", "session.execute", "session.execute", std::nullopt, ScalingSeverity::High}};
  r.db_patterns = {{"a.f", "a.py", "x.execute()", "db_query", ScalingSeverity::High}};
  r.env_links = {{"a.f", "a.py", "os.getenv", "os.getenv", "env_access", ScalingSeverity::Medium}};
  r.config_env_links = {{"a.Settings", "a.py", {hit, hit}}};
  r.test_links = {{"a.f", "a.py", "tests.t.test_f", "tests/t.py", 12}};

  // Comparing parsed json values ignores key order and whitespace in this literal, so only keys,
  // values and array order matter.
  const json expected = json::parse(R"js({
    "policy_version": "2",
    "stats": {"total_definitions": 5, "total_endpoints": 4, "async_endpoints": 3, "sync_endpoints": 1,
              "modules_with_endpoints": 2},
    "violations": [
      {"scope": "background_task", "severity": "Critical", "message": "m", "file_path": null,
       "qualified_name": null, "suggestion": null, "category": null},
      {"scope": "endpoint", "severity": "Low", "message": "n", "file_path": "a.py", "qualified_name": "a.f",
       "suggestion": "s", "category": "c"}],
    "background_insights": [{"qualified_name": "a.f", "file_path": "a.py", "heavy_call": "pandas.x",
      "matched_pattern": "pandas.", "enqueued_via_job_queue": false, "is_inline_heavy_call": true}],
    "lifespan_map": [{"resource_kind": "db", "module": "a",
      "first_usage": {"qualified_name": "a.f", "file_path": "a.py"}, "has_lifespan_handler": true}],
    "middleware_stack": [{"qualified_name": "a.mw", "file_path": "a.py", "router_name": null, "is_async": true,
      "line_start": 3, "line_end": 9,
      "blocking_calls": [{"callee": "time.sleep", "pattern": "time.", "category": null, "severity": "High"}]}],
    "side_effects": [{"qualified_name": "a.f", "file_path": "a.py", "callee": "session.commit",
      "category": "commit"}],
    "auth_wiring": [{"qualified_name": "a.f", "file_path": "a.py", "has_security_dependency": true,
      "security_dependency_count": 2, "security_dependencies": ["x", "y"], "has_oauth2_provider": true,
      "has_jwt": true, "jwt_calls": ["jwt.decode"], "has_permission_checks": true,
      "permission_dependencies": ["perm"], "has_custom_exception_handler": true, "has_http_exception": false}],
    "external_calls": [{"qualified_name": "a.f", "file_path": "a.py", "callee": "requests.get",
      "pattern": "requests.", "category": "external_http", "severity": "Medium"}],
    "db_queries": [{"qualified_name": "a.f", "file_path": "a.py", "callee": "session.execute",
      "pattern": "session.execute", "category": null, "severity": "High"}],
    "db_patterns": [{"qualified_name": "a.f", "file_path": "a.py", "callee": "x.execute()",
      "category": "db_query", "severity": "High"}],
    "env_links": [{"qualified_name": "a.f", "file_path": "a.py", "callee": "os.getenv", "pattern": "os.getenv",
      "category": "env_access", "severity": "Medium"}],
    "config_env_links": [{"settings_name": "a.Settings", "file_path": "a.py", "env_hits": [
      {"callee": "time.sleep", "pattern": "time.", "category": null, "severity": "High"},
      {"callee": "time.sleep", "pattern": "time.", "category": null, "severity": "High"}]}],
    "test_links": [{"endpoint": "a.f", "endpoint_file": "a.py", "test_caller": "tests.t.test_f",
      "test_file": "tests/t.py", "call_line": 12}]
  })js");
  // On a mismatch the actual document is printed with two-space indentation to make the differing
  // key easy to find.
  EXPECT_EQ(scaling_report_to_json(r), expected) << scaling_report_to_json(r).dump(2);
}

}  // namespace
}  // namespace tovik::atlas::fastapi
