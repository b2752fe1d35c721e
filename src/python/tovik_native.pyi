# Type information for the tovik_native extension module.
#
# Every class, method, property and module function of the module has its entry here, with the
# parameter names and defaults of its text signature; tests/python/test_type_stubs.py checks both
# against the built module and checks real results against the result types. A new method of a
# class gets its line in the class below and, when it returns a dict, a TypedDict for that dict.
#
# The names starting with "_" exist for type checkers only: import them under
# `typing.TYPE_CHECKING` to annotate your own code.

from typing import Final, Literal, NotRequired, Sequence, TypedDict, final

__version__: Final[str]

def version() -> str: ...
def init_logging(level: str | None = None) -> None: ...
def compute_file_hash(file_path: str) -> str: ...

# ---------------------------------------------------------------------------------------------
# Result shapes of Vurav

_ArtifactKindText = Literal[
    "function", "async_function", "class", "method", "endpoint", "contract", "model", "constant", "type_alias"
]

class _Artifact(TypedDict):
    symbol_name: str
    qualified_name: str
    kind: _ArtifactKindText
    file_path: str
    module_path: str
    line_start: int
    line_end: int
    signature: str | None
    docstring: str | None
    feature: str | None
    hash: str | None
    http_method: str | None
    route_path: str | None
    router_prefix: str | None
    direct_dependencies: list[str]
    dependency_chain: list[str]
    security_dependencies: list[str]
    tags: list[str]

class _ScanCounters(TypedDict):
    files_scanned: int
    files_parsed: int
    files_failed: int
    files_skipped: int
    files_cached: int
    artifacts_found: int
    artifacts_by_kind: dict[str, int]

class _FailedFile(TypedDict):
    path: str
    error: str | None

class _ScanResult(TypedDict):
    stats: _ScanCounters
    artifacts_found: int
    files_scanned: int
    files_parsed: int
    files_failed: int
    duration_ms: int
    failed_files: list[_FailedFile]

class _Health(TypedDict):
    artifact_count: int
    last_scan: int | None
    db_path: str
    status: Literal["healthy", "needs_scan"]

class _SpanHit(TypedDict):
    evidence_type: Literal["grep", "artifact"]
    file_path: str
    kind: str | None
    line_end: int
    line_start: int
    score: float | None
    snippet: str | None

# The graph analyses (detect_patterns, get_patterns, the impact analyses, find_duplicates).

_PatternTypeText = Literal[
    "crud", "repository", "factory", "service_layer", "singleton", "strategy", "observer", "decorator", "adapter",
    "facade"
]
_RiskLevelText = Literal["none", "low", "medium", "high", "critical"]

class _Pattern(TypedDict):
    pattern_type: _PatternTypeText
    name: str
    file_path: str
    confidence: float
    artifacts: list[str]
    indicators: list[str]
    explanation: str

class _FunctionImpactItem(TypedDict):
    qualified_name: str
    file_path: str
    impact_type: Literal["direct_caller", "transitive_caller", "api_exposure"]
    distance: int
    line_number: int | None

class _FunctionImpact(TypedDict):
    target: str
    risk_level: _RiskLevelText
    direct_callers: int
    transitive_callers: int
    test_files: int
    api_endpoints: int
    summary: str
    affected_items: list[_FunctionImpactItem]

class _FileImpactItem(TypedDict):
    qualified_name: str
    file_path: str
    impact_type: Literal["direct_importer", "transitive_importer"]
    distance: int

class _FileImpact(TypedDict):
    target: str
    risk_level: _RiskLevelText
    direct_importers: int
    transitive_importers: int
    test_files: int
    summary: str
    affected_items: list[_FileImpactItem]

class _DuplicateMatch(TypedDict):
    artifact_a: str
    artifact_b: str
    file_a: str
    file_b: str
    lines_a: tuple[int, int]
    lines_b: tuple[int, int]
    similarity: float
    match_type: Literal["exact_duplicate", "similar_signature", "similar_structure", "similar_naming"]
    suggestion: str | None

# The FastAPI scaling policy (fastapi_scaling_policy): every field always present, None for an
# absent optional value.

_Severity = Literal["Critical", "High", "Medium", "Low"]
_Scope = Literal["endpoint", "dependency", "lifespan", "middleware", "background_task"]

class _CallPattern(TypedDict):
    allowed_scopes: list[_Scope]
    category: str | None
    forbidden_scopes: list[_Scope]
    is_prefix_match: bool
    pattern: str
    severity: _Severity
    suggestion: str | None

class _EndpointThresholds(TypedDict):
    max_endpoints_per_module: int | None
    max_endpoints_per_router: int | None
    max_sync_endpoints: int | None

class _EndpointsPolicy(TypedDict):
    blocking_calls: list[_CallPattern]
    cpu_bound_calls: list[_CallPattern]
    enabled: bool
    sync_handler_severity: _Severity
    thresholds: _EndpointThresholds
    warn_on_sync_handlers: bool

class _ResourcePolicy(TypedDict):
    allowed_scopes: list[_Scope]
    create_call_patterns: list[_CallPattern]
    kind: str
    module_prefixes: list[str]
    severity_outside_allowed: _Severity

class _DependenciesPolicy(TypedDict):
    enabled: bool
    forbid_inline_resources_in_endpoints: list[str]
    require_yield_for_kinds: list[str]
    resources: list[_ResourcePolicy]

class _LifespanPolicy(TypedDict):
    enabled: bool
    ignore_modules: list[str]
    require_lifespan_for_kinds: list[str]

class _RouterThresholds(TypedDict):
    max_endpoints_per_module: int | None
    max_endpoints_per_router: int | None

class _RoutersPolicy(TypedDict):
    allowed_direct_route_modules: list[str]
    direct_app_route_severity: _Severity
    enabled: bool
    thresholds: _RouterThresholds
    warn_on_direct_app_routes: bool

class _MiddlewarePolicy(TypedDict):
    base_http_middleware_severity: _Severity
    blocking_calls: list[_CallPattern]
    enabled: bool
    max_middleware_layers: int | None
    warn_on_base_http_middleware: bool

class _JobQueue(TypedDict):
    enqueue_functions: list[str]
    name: str
    package: str

class _BackgroundTasksPolicy(TypedDict):
    enabled: bool
    heavy_call_patterns: list[_CallPattern]
    job_queues: list[_JobQueue]
    prefer_job_queues_for_heavy_tasks: bool

class _ModelThresholds(TypedDict):
    max_fields_per_model: int | None
    max_nested_model_depth: int | None
    max_validators_per_model: int | None

class _ModelsPolicy(TypedDict):
    allowlist: list[str]
    enabled: bool
    thresholds: _ModelThresholds

class _ScalingPolicy(TypedDict):
    background_tasks: _BackgroundTasksPolicy
    db_query_calls: list[_CallPattern]
    dependencies: _DependenciesPolicy
    enabled: bool
    endpoints: _EndpointsPolicy
    env_call_patterns: list[_CallPattern]
    external_calls: list[_CallPattern]
    lifespan: _LifespanPolicy
    middleware: _MiddlewarePolicy
    models: _ModelsPolicy
    routers: _RoutersPolicy
    version: str

# The FastAPI scaling report (analyze_fastapi_scaling): every field always present, None for an
# absent optional value.

class _ScalingStats(TypedDict):
    async_endpoints: int
    modules_with_endpoints: int
    sync_endpoints: int
    total_definitions: int
    total_endpoints: int

class _ScalingViolation(TypedDict):
    category: str | None
    file_path: str | None
    message: str
    qualified_name: str | None
    scope: _Scope
    severity: _Severity
    suggestion: str | None

class _BackgroundInsight(TypedDict):
    enqueued_via_job_queue: bool
    file_path: str
    heavy_call: str
    is_inline_heavy_call: bool
    matched_pattern: str
    qualified_name: str

class _ResourceUsage(TypedDict):
    file_path: str
    qualified_name: str

class _LifespanMapEntry(TypedDict):
    first_usage: _ResourceUsage
    has_lifespan_handler: bool
    module: str
    resource_kind: str

class _CallHit(TypedDict):
    callee: str
    category: str | None
    pattern: str
    severity: _Severity

class _MiddlewareStackEntry(TypedDict):
    blocking_calls: list[_CallHit]
    file_path: str
    is_async: bool
    line_end: int
    line_start: int
    qualified_name: str
    router_name: str | None

class _SideEffect(TypedDict):
    callee: str
    category: str
    file_path: str
    qualified_name: str

class _AuthWiring(TypedDict):
    file_path: str
    has_custom_exception_handler: bool
    has_http_exception: bool
    has_jwt: bool
    has_oauth2_provider: bool
    has_permission_checks: bool
    has_security_dependency: bool
    jwt_calls: list[str]
    permission_dependencies: list[str]
    qualified_name: str
    security_dependencies: list[str]
    security_dependency_count: int

class _PatternCallHit(TypedDict):
    callee: str
    category: str | None
    file_path: str
    pattern: str
    qualified_name: str
    severity: _Severity

class _DbPatternHit(TypedDict):
    callee: str
    category: str
    file_path: str
    qualified_name: str
    severity: _Severity

class _ConfigEnvLink(TypedDict):
    env_hits: list[_CallHit]
    file_path: str
    settings_name: str

class _EndpointTestLink(TypedDict):
    call_line: int
    endpoint: str
    endpoint_file: str
    test_caller: str
    test_file: str

class _ScalingReport(TypedDict):
    auth_wiring: list[_AuthWiring]
    background_insights: list[_BackgroundInsight]
    config_env_links: list[_ConfigEnvLink]
    db_patterns: list[_DbPatternHit]
    db_queries: list[_PatternCallHit]
    env_links: list[_PatternCallHit]
    external_calls: list[_PatternCallHit]
    lifespan_map: list[_LifespanMapEntry]
    middleware_stack: list[_MiddlewareStackEntry]
    policy_version: str
    side_effects: list[_SideEffect]
    stats: _ScalingStats
    test_links: list[_EndpointTestLink]
    violations: list[_ScalingViolation]
class _TopologyEndpoint(TypedDict):
    file_path: str
    http_methods: list[str]
    qualified_name: str
    route_path: str | None
    router_prefix: str | None

class _RouterNode(TypedDict):
    endpoints: list[_TopologyEndpoint]
    includes: list[str]
    is_app: bool
    modules: list[str]
    name: str
    prefix: str | None

class _RouterTopology(TypedDict):
    direct_app_routes: list[_TopologyEndpoint]
    routers: list[_RouterNode]

class _CapsuleEndpoint(TypedDict):
    handler_qualified_name: str
    method: str | None
    operation_id: None
    path_template: str | None

class _CapsuleSpan(TypedDict):
    end_line: int
    file_path: str
    hash: str | None
    kind: str
    snippet: None
    start_line: int
    symbol: str | None

class _CapsuleItem(TypedDict):
    evidence: list[str]
    score: float | None
    span: _CapsuleSpan

class _CapsuleGroups(TypedDict):
    call_slice: list[_CapsuleItem]
    dependencies: list[_CapsuleItem]
    exceptions: list[_CapsuleItem]
    handler: list[_CapsuleItem]
    middleware: list[_CapsuleItem]
    route_wiring: list[_CapsuleItem]
    schemas: list[_CapsuleItem]
    tests: list[_CapsuleItem]

class _UnresolvedEdge(TypedDict):
    detail: str
    kind: Literal["dependency_edge", "schema_edge", "exception_edge", "call_edge"]
    location: None

class _CapsuleStats(TypedDict):
    cache_hit: bool
    db_queries: int
    elapsed_ms: int
    files_parsed: int
    files_read: int

class _TruthCapsule(TypedDict):
    capsule_id: str
    endpoint: _CapsuleEndpoint
    groups: _CapsuleGroups
    is_partial: bool
    mode: str
    resolved_by: Literal["handler_qualified_name", "method_path"]
    stats: _CapsuleStats
    strict: bool
    unresolved: list[_UnresolvedEdge]

# ---------------------------------------------------------------------------------------------
# Result shapes of Firewall

_ImportStatus = Literal["allowed", "blocked", "typosquat", "unknown"]
_PolicyModeText = Literal["strict", "audit_only", "disabled"]
_ConfigSource = Literal["file", "production_defaults"]

class _ImportCheck(TypedDict):
    allowed: bool
    status: _ImportStatus
    reason: str
    suggestion: str

# "import" is a keyword, so the dicts that carry it are declared in the call form.
_ImportsCheckItem = TypedDict(
    "_ImportsCheckItem", {"import": str, "allowed": bool, "status": _ImportStatus, "reason": str}
)

_ImportViolation = TypedDict(
    "_ImportViolation",
    {
        "import": str,
        "line": int,
        "status": Literal["blocked", "typosquat", "unknown"],
        "reason": str,
        # Present for a typosquat only: the package the name resembles.
        "suggestion": NotRequired[str],
    },
)

class _FileAnalysis(TypedDict):
    file_path: str
    imports_found: int
    violations: list[_ImportViolation]
    passed: bool

class _TyposquatCheck(TypedDict):
    is_typosquat: bool
    intended_package: str
    similarity: float

class _BlockedPattern(TypedDict):
    pattern: str
    reason: str
    severity: Literal["Critical", "High", "Medium", "Low"]

class _PolicyInfo(TypedDict):
    version: str
    mode: Literal["Strict", "AuditOnly", "Disabled"]
    allowed_packages_count: int
    blocked_patterns_count: int
    internal_prefixes_count: int
    typo_detection_enabled: bool
    atlas_enabled: bool
    config_source: _ConfigSource
    config_path: str

class _Rules(TypedDict):
    allowed_packages: list[str]
    blocked_patterns: list[_BlockedPattern]
    internal_prefixes: list[str]
    policy_mode: _PolicyModeText
    typo_detection_enabled: bool
    atlas_enabled: bool
    version: str
    config_source: _ConfigSource
    config_path: str

# ---------------------------------------------------------------------------------------------
# Classes

@final
class Vurav:
    """The code index of one Python project, kept in SQLite under <project_root>/.tovik/.

    An instance is bound to the thread that created it."""

    def __new__(cls, project_root: str) -> Vurav: ...
    @property
    def project_root(self) -> str: ...
    def scan(self) -> _ScanResult: ...
    def search(self, query: str, limit: int | None = None) -> list[_Artifact]: ...
    def search_by_feature(self, feature: str) -> list[_Artifact]: ...
    def count(self) -> int: ...
    def health(self) -> _Health: ...
    def detect_patterns(self) -> list[_Pattern]: ...
    def get_patterns(self) -> list[_Pattern]: ...
    def analyze_function_impact(self, qualified_name: str) -> _FunctionImpact: ...
    def analyze_file_impact(self, file_path: str) -> _FileImpact: ...
    def get_dependents(self, file_path: str) -> list[str]: ...
    def get_dependencies(self, file_path: str) -> list[str]: ...
    def find_duplicates(self) -> list[_DuplicateMatch]: ...
    def detect_cycles(self) -> list[list[str]]: ...
    def glob_python_files(self, pattern: str, limit: int | None = None) -> list[str]: ...
    def grep_spans(self, query: str, limit: int | None = None, path_glob: str | None = None) -> list[_SpanHit]: ...
    def read_span(self, file_path: str, line_start: int, line_end: int, max_bytes: int | None = None) -> str: ...
    def search_spans(self, query: str, limit: int | None = None) -> list[_SpanHit]: ...
    def fastapi_scaling_policy(self) -> _ScalingPolicy: ...
    def analyze_fastapi_scaling(self) -> _ScalingReport: ...
    def analyze_fastapi_router_topology(self) -> _RouterTopology: ...
    # Keywords: method, path, operation_id, handler_qualified_name, mode (str); strict,
    # include_snippets (bool); max_spans, max_dependency_depth, max_call_depth, max_call_nodes,
    # snippet_max_lines (int >= 0). None or absent gives the default; unknown keywords are ignored.
    def fastapi_truth_capsule(self, **kwargs: str | bool | int | None) -> _TruthCapsule: ...

@final
class ArtifactKind:
    """The kind texts stored for artifacts; each constant is a plain str. Not instantiable."""

    FUNCTION: Final = "function"
    ASYNC_FUNCTION: Final = "async_function"
    CLASS: Final = "class"
    METHOD: Final = "method"
    ENDPOINT: Final = "endpoint"
    CONTRACT: Final = "contract"
    MODEL: Final = "model"
    CONSTANT: Final = "constant"

@final
class Firewall:
    """Judges import names against the project's policy (.tovik/firewall.yaml) or the built-in
    production defaults.

    An instance is bound to the thread that created it."""

    def __new__(cls, project_root: str) -> Firewall: ...
    @property
    def policy_mode(self) -> _PolicyModeText: ...
    def check_import(self, import_path: str) -> _ImportCheck: ...
    def check_imports(self, imports: Sequence[str]) -> list[_ImportsCheckItem]: ...
    def analyze_file(self, file_path: str) -> _FileAnalysis: ...
    def check_typosquat(self, package_name: str) -> _TyposquatCheck: ...
    def get_blocked_patterns(self) -> list[_BlockedPattern]: ...
    def get_policy_info(self) -> _PolicyInfo: ...
    def list_rules(self) -> _Rules: ...
    def get_allowed_packages(self) -> list[str]: ...
