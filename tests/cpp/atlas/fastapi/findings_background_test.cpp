// Heavy calls of endpoints with and without an enqueue into a configured job queue.
#include <gtest/gtest.h>

#include "scaling_fixture.h"

namespace tovik::atlas::fastapi {
namespace {

using testing::Def;
using testing::edge;
using testing::pattern;
using testing::quiet_policy;
using testing::run;

FastapiScalingPolicy heavy_policy() {
  FastapiScalingPolicy policy = quiet_policy();
  CallPattern heavy = pattern("pandas.", true, {}, {ScopeKind::Endpoint});
  heavy.category = "heavy";
  heavy.suggestion = "use a worker";
  heavy.severity = ScalingSeverity::Low;
  policy.background_tasks.heavy_call_patterns = {heavy};
  policy.background_tasks.job_queues = {JobQueuePattern{"celery", "app.tasks", {"send_report"}}};
  policy.background_tasks.prefer_job_queues_for_heavy_tasks = true;
  return policy;
}

// An enqueue counts only when the callee is the bare task name, or the module, a dot and the task.
// "tasks.send_report" drops part of the module and ".delay" adds a suffix. "app.tasksXsend_report"
// has no dot between module and task. All three leave the endpoint inline.
TEST(ScalingBackground, EnqueueNamesAreExact) {
  struct Case {
    const char* enqueue_callee;
    bool enqueues;
  };
  const Case cases[] = {{"send_report", true},
                        {"app.tasks.send_report", true},
                        {"tasks.send_report", false},
                        {"app.tasks.send_report.delay", false},
                        {"app.tasksXsend_report", false}};
  for (const Case& c : cases) {
    // The enqueue comes after the heavy call: it still counts for the whole endpoint.
    const FastapiScalingReport r = run(heavy_policy(), {Def("app.api", "report").route()},
                                       {edge("app.api.report", "pandas.read_csv", 1),
                                        edge("app.api.report", c.enqueue_callee, 2)});
    ASSERT_EQ(r.background_insights.size(), 1u) << c.enqueue_callee;
    // One insight per heavy call: the endpoint, its file, the callee and the matched pattern, then
    // whether the endpoint enqueues and the opposite flag, whether the heavy call stays inline.
    EXPECT_EQ(r.background_insights[0],
              (BackgroundInsight{"app.api.report", "app/api.py", "pandas.read_csv", "pandas.", c.enqueues, !c.enqueues}))
        << c.enqueue_callee;
    EXPECT_EQ(r.violations.size(), c.enqueues ? 0u : 1u) << c.enqueue_callee;
  }
}

// With no queues configured, every heavy call in an endpoint is a violation. The worker is not a
// route, so its pandas.x call gives neither an insight nor a violation.
TEST(ScalingBackground, ViolationWithoutJobQueues) {
  FastapiScalingPolicy policy = heavy_policy();
  policy.background_tasks.job_queues.clear();
  CallPattern second = pattern("pandas.read_csv", false);
  policy.background_tasks.heavy_call_patterns.push_back(second);
  const FastapiScalingReport r = run(policy, {Def("app.api", "report").route(), Def("app.jobs", "worker")},
                                     {edge("app.api.report", "pandas.read_csv"), edge("app.jobs.worker", "pandas.x")});
  // Both patterns match the endpoint's one call, so it gets one insight per pattern, in pattern
  // order.
  ASSERT_EQ(r.background_insights.size(), 2u);
  EXPECT_EQ(r.background_insights[1].matched_pattern, "pandas.read_csv");
  ASSERT_EQ(r.violations.size(), 2u);
  EXPECT_EQ(r.violations[0],
            (ScalingViolation{ScopeKind::BackgroundTask, ScalingSeverity::Low,
                              "Endpoint 'app.api.report' calls 'pandas.read_csv' which matches a heavy_call_patterns "
                              "entry but does not enqueue any configured job queue task",
                              "app/api.py", "app.api.report", "use a worker", "heavy"}));
  // The second pattern sets nothing, so its violation takes High severity and no category.
  EXPECT_EQ(r.violations[1].severity, ScalingSeverity::High);
  EXPECT_EQ(r.violations[1].category, std::nullopt);
}

// Without the preference the heavy call is still recorded as inline but not reported. With the
// section disabled, not even the insight is kept.
TEST(ScalingBackground, SwitchesKeepOrDropTheFindings) {
  const std::vector<AnalyzedDefinition> defs{Def("app.api", "report").route()};
  const std::vector<CallEdge> edges{edge("app.api.report", "pandas.read_csv")};
  FastapiScalingPolicy no_preference = heavy_policy();
  no_preference.background_tasks.prefer_job_queues_for_heavy_tasks = false;
  const FastapiScalingReport r = run(no_preference, defs, edges);
  EXPECT_TRUE(r.violations.empty());
  ASSERT_EQ(r.background_insights.size(), 1u);
  EXPECT_TRUE(r.background_insights[0].is_inline_heavy_call);

  FastapiScalingPolicy off = heavy_policy();
  off.background_tasks.enabled = false;
  EXPECT_TRUE(run(off, defs, edges).background_insights.empty());
}

}  // namespace
}  // namespace tovik::atlas::fastapi
