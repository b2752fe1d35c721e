// The FastAPI scaling findings engine: a pure function of the policy, the analysed definitions of
// the project and its call graph. It reads nothing else, logs nothing and cannot fail.
#pragma once

#include <span>

#include "atlas/fastapi/analyzed_definitions.h"
#include "atlas/fastapi/scaling_policy.h"
#include "atlas/fastapi/scaling_report.h"
#include "atlas/graph/call_graph.h"

namespace tovik::atlas::fastapi {

/// The whole report. With the policy disabled it holds only the policy's version and the number
/// of definitions; otherwise fifteen sections run in a fixed order, each appending to its lists:
///  1 endpoint statistics, synchronous handlers, endpoint thresholds   (endpoints.enabled)
///  2 resource scopes, inline resources, yield-managed resources        (dependencies.enabled, rules)
///  3 lifespan map, missing lifespan handlers                           (2 ran, lifespan rules)
///  4 direct app routes                                                 (routers.enabled and warn)
///  5 Pydantic model limits                                             (models.enabled)
///  6 endpoint blocking and CPU-bound calls                             (endpoints.enabled, patterns)
///  7 BaseHTTPMiddleware classes, layer count, middleware blocking calls (middleware.enabled)
///  8 middleware stack                                                  (always)
///  9 heavy calls and job queues                                        (background_tasks, patterns)
/// 10 side effects (commits)                                            (always)
/// 11 auth wiring                                                       (always)
/// 12 external calls                                                    (external_calls)
/// 13 database queries, then database patterns                          (db_query_calls)
/// 14 environment links, then settings environment links                (env_call_patterns)
/// 15 test links                                                        (always)
FastapiScalingReport collect_scaling_violations(const FastapiScalingPolicy& policy,
                                                std::span<const AnalyzedDefinition> definitions,
                                                const CallGraph& call_graph);

}  // namespace tovik::atlas::fastapi
