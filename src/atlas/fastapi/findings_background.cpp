// Heavy-call rules of the scaling findings engine: every heavy call an endpoint makes is listed
// with whether the endpoint hands work to a configured job queue; when the policy prefers job
// queues, a heavy call of an endpoint that enqueues nothing is a violation.
#include <string>

#include "atlas/fastapi/scaling_vocabulary.h"

namespace tovik::atlas::fastapi {
namespace {

/// The callee names `name` or `package` + "." + `name` for an enqueue function of some queue.
bool is_enqueue_call(const std::vector<JobQueuePattern>& queues, std::string_view callee) {
  for (const JobQueuePattern& queue : queues) {
    for (const std::string& fn : queue.enqueue_functions) {
      if (callee == fn) return true;
      if (callee.size() == queue.package.size() + 1 + fn.size() && callee.starts_with(queue.package) &&
          callee[queue.package.size()] == '.' && callee.ends_with(fn)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void background_tasks_section(const ScalingInputs& in, FastapiScalingReport& report) {
  const BackgroundTaskRules& rules = in.policy.background_tasks;
  for (size_t i = 0; i < in.definitions.size(); ++i) {
    const AnalyzedDefinition& d = in.definitions[i];
    if (!is_endpoint(d.definition)) continue;
    const std::string& q = in.qualified[i];
    const std::vector<const CallEdge*> calls = in.outgoing_edges(q);
    if (calls.empty()) continue;
    // Decided once per endpoint: an enqueue anywhere covers all of its heavy calls.
    const bool enqueues = std::ranges::any_of(
        calls, [&](const CallEdge* c) { return is_enqueue_call(rules.job_queues, c->callee_qualified_name); });
    for (const CallEdge* call : calls) {
      const std::string& callee = call->callee_qualified_name;
      for (const CallPattern& pattern : rules.heavy_call_patterns) {
        if (!pattern_matches(pattern, callee)) continue;
        report.background_insights.push_back(
            BackgroundInsight{q, d.file_path, callee, pattern.pattern, enqueues, !enqueues});
        if (rules.prefer_job_queues_for_heavy_tasks && !enqueues) {
          report.violations.push_back(located_violation(
              d, q, ScopeKind::BackgroundTask, pattern.severity,
              "Endpoint '" + q + "' calls '" + callee +
                  "' which matches a heavy_call_patterns entry but does not enqueue any configured job queue task",
              pattern.suggestion, pattern.category));
        }
      }
    }
  }
}

}  // namespace tovik::atlas::fastapi
