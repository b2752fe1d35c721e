// The built-in default policy, used when a project has no fastapi_scaling.yaml: every section at
// its section default, and the three project-wide pattern lists below. Every built-in pattern is a
// prefix match with no allowed scopes; "endpoint" marks the patterns forbidden in endpoints.
#include <array>

#include "atlas/fastapi/scaling_policy.h"

namespace tovik::atlas::fastapi {
namespace {

using enum ScalingSeverity;

// One compile-time row of a built-in pattern table. The fields are string views so the tables can
// be constexpr. patterns() copies category and suggestion into owned strings when it turns each
// row into a CallPattern.
struct DefaultPattern {
  std::string_view pattern;
  ScalingSeverity severity;
  std::string_view category;
  std::string_view suggestion;
  // When true, patterns() sets forbidden_scopes to exactly {Endpoint}. When false,
  // forbidden_scopes keeps CallPattern's own initialiser.
  bool forbidden_in_endpoint;
};

// The suggestion texts are shared constants, so that a call listed in two tables carries the same
// wording in both.
constexpr std::string_view kExternalHttpAsync =
    "Perform external HTTP work asynchronously or via background jobs where possible";
constexpr std::string_view kHttpxTimeouts = "Ensure outbound HTTP calls are awaited and consider timeouts/retries";
constexpr std::string_view kCommitInDependencies =
    "Prefer transactional dependencies and avoid committing directly in endpoints";
constexpr std::string_view kSessionmakerOnce =
    "Ensure sessionmaker/engine are constructed once and reused via dependencies";
constexpr std::string_view kAsyncSessionmakerOnce =
    "Ensure async_sessionmaker/engine are constructed once and reused via dependencies";
constexpr std::string_view kEngineOnce = "Construct engines once at startup and reuse via dependency injection";
constexpr std::string_view kAsyncEngineOnce =
    "Construct async engines once at startup and reuse via dependency injection";
constexpr std::string_view kAsyncQueries = "Use async DB drivers or offload heavy queries to worker contexts";

// The array size must equal the row count. Extra rows do not compile, and missing rows would be
// left as default-initialised DefaultPattern values. The last six rows are repeated in
// kDbQueryCalls, so one call can match in both lists.
constexpr std::array<DefaultPattern, 8> kExternalCalls{{
    {"requests.", Medium, "external_http", kExternalHttpAsync, true},
    {"httpx.", Medium, "external_http", kHttpxTimeouts, true},
    {"session.commit", High, "db_commit", kCommitInDependencies, true},
    {"Session.commit", High, "db_commit", kCommitInDependencies, true},
    {"sessionmaker", Medium, "db_pooling", kSessionmakerOnce, false},
    {"async_sessionmaker", Medium, "db_pooling", kAsyncSessionmakerOnce, false},
    {"create_engine", Medium, "db_engine", kEngineOnce, false},
    {"async_engine", Medium, "db_engine", kAsyncEngineOnce, false},
}};

// The first eight rows take the two execute spellings plus the commit, pooling and engine rows of
// kExternalCalls. The last four match the same kinds of call when they are written with their
// sqlalchemy module path.
constexpr std::array<DefaultPattern, 12> kDbQueryCalls{{
    {"session.execute", High, "db_query", kAsyncQueries, true},
    {"Session.execute", High, "db_query", kAsyncQueries, true},
    {"session.commit", High, "db_commit", kCommitInDependencies, true},
    {"Session.commit", High, "db_commit", kCommitInDependencies, true},
    {"sessionmaker", Medium, "db_pooling", kSessionmakerOnce, false},
    {"async_sessionmaker", Medium, "db_pooling", kAsyncSessionmakerOnce, false},
    {"create_engine", Medium, "db_engine", kEngineOnce, false},
    {"async_engine", Medium, "db_engine", kAsyncEngineOnce, false},
    {"sqlalchemy.orm.sessionmaker", Medium, "db_pooling", kSessionmakerOnce, false},
    {"sqlalchemy.orm.async_sessionmaker", Medium, "db_pooling", kAsyncSessionmakerOnce, false},
    {"sqlalchemy.create_engine", Medium, "db_engine", kEngineOnce, false},
    {"sqlalchemy.ext.asyncio.create_async_engine", Medium, "db_engine", kAsyncEngineOnce, false},
}};

// No row here is forbidden in endpoints, so these patterns carry no scope restriction.
constexpr std::array<DefaultPattern, 2> kEnvCallPatterns{{
    {"os.getenv", Medium, "env_access",
     "Centralize environment access in settings classes and avoid scattering os.getenv", false},
    {"os.environ.get", Medium, "env_access",
     "Centralize environment access in settings classes and avoid scattering os.environ lookups", false},
}};

// N is deduced from the array, so one function serves the 8-, 12- and 2-row tables. reserve(N)
// sizes the vector exactly, and the rows keep their table order.
template <size_t N>
std::vector<CallPattern> patterns(const std::array<DefaultPattern, N>& table) {
  std::vector<CallPattern> out;
  out.reserve(N);
  for (const DefaultPattern& row : table) {
    CallPattern p;
    p.pattern = row.pattern;
    p.is_prefix_match = true;
    p.severity = row.severity;
    p.category = std::string(row.category);
    p.suggestion = std::string(row.suggestion);
    // allowed_scopes is never set here, so it keeps CallPattern's initialiser.
    if (row.forbidden_in_endpoint) p.forbidden_scopes = {ScopeKind::Endpoint};
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Starts from FastapiScalingPolicy's member initialisers, which put every section at its default,
// then fills the version and the three lists. Each call builds fresh vectors, so a caller may
// change the result freely.
FastapiScalingPolicy default_scaling_policy() {
  FastapiScalingPolicy policy;
  // A policy file must write this key, because version is the only required root key in
  // kPolicyFields.
  policy.version = "1.0";
  policy.external_calls = patterns(kExternalCalls);
  policy.db_query_calls = patterns(kDbQueryCalls);
  policy.env_call_patterns = patterns(kEnvCallPatterns);
  return policy;
}

}  // namespace tovik::atlas::fastapi
