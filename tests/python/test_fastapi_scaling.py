"""FastAPI scaling: the effective policy as a dict and the scaling report of small fixture apps."""

import os
import textwrap

import pytest
import yaml


def write_policy(root, text):
    (root / ".tovik").mkdir(exist_ok=True)
    path = root / ".tovik" / "fastapi_scaling.yaml"
    path.write_text(textwrap.dedent(text))
    return path


CALL_PATTERN_KEYS = ["allowed_scopes", "category", "forbidden_scopes", "is_prefix_match", "pattern", "severity",
                     "suggestion"]


def test_policy_without_file_is_the_built_in_default(native, project):
    policy = native.Vurav(str(project)).fastapi_scaling_policy()
    assert list(policy) == ["background_tasks", "db_query_calls", "dependencies", "enabled", "endpoints",
                            "env_call_patterns", "external_calls", "lifespan", "middleware", "models", "routers",
                            "version"]
    assert policy["version"] == "1.0" and policy["enabled"] is True
    assert [len(policy[k]) for k in ("external_calls", "db_query_calls", "env_call_patterns")] == [8, 12, 2]
    assert policy["external_calls"][0] == {
        "allowed_scopes": [], "category": "external_http", "forbidden_scopes": ["endpoint"], "is_prefix_match": True,
        "pattern": "requests.", "severity": "Medium",
        "suggestion": "Perform external HTTP work asynchronously or via background jobs where possible"}
    for pattern in policy["external_calls"] + policy["db_query_calls"] + policy["env_call_patterns"]:
        assert list(pattern) == CALL_PATTERN_KEYS
    assert policy["endpoints"] == {
        "blocking_calls": [], "cpu_bound_calls": [], "enabled": True, "sync_handler_severity": "Medium",
        "thresholds": {"max_endpoints_per_module": None, "max_endpoints_per_router": None,
                       "max_sync_endpoints": None},
        "warn_on_sync_handlers": True}
    assert policy["routers"]["warn_on_direct_app_routes"] is True
    assert policy["routers"]["thresholds"] == {"max_endpoints_per_module": None, "max_endpoints_per_router": None}
    assert policy["middleware"] == {"base_http_middleware_severity": "Medium", "blocking_calls": [], "enabled": True,
                                    "max_middleware_layers": None, "warn_on_base_http_middleware": True}
    assert policy["background_tasks"] == {"enabled": True, "heavy_call_patterns": [], "job_queues": [],
                                          "prefer_job_queues_for_heavy_tasks": True}
    assert policy["models"]["thresholds"] == {"max_fields_per_model": None, "max_nested_model_depth": None,
                                              "max_validators_per_model": None}
    assert policy["dependencies"] == {"enabled": True, "forbid_inline_resources_in_endpoints": [],
                                      "require_yield_for_kinds": [], "resources": []}
    assert policy["lifespan"] == {"enabled": True, "ignore_modules": [], "require_lifespan_for_kinds": []}
    # Nothing was indexed to answer this.
    assert native.Vurav(str(project)).health()["last_scan"] is None


def test_policy_file_with_version_only_and_present_sections(native, project):
    write_policy(project, "version: 2\n")
    policy = native.Vurav(str(project)).fastapi_scaling_policy()
    assert policy["version"] == "2"
    assert policy["external_calls"] == [] and policy["db_query_calls"] == [] and policy["env_call_patterns"] == []
    assert policy["endpoints"]["warn_on_sync_handlers"] is True

    write_policy(project, """\
        version: "2"
        endpoints:
        routers: {}
        middleware: {enabled: false}
        background_tasks:
        external_calls:
          - pattern: requests.get
    """)
    policy = native.Vurav(str(project)).fastapi_scaling_policy()
    assert policy["endpoints"]["warn_on_sync_handlers"] is False
    assert policy["routers"]["warn_on_direct_app_routes"] is False
    assert policy["middleware"]["warn_on_base_http_middleware"] is False
    assert policy["middleware"]["enabled"] is False
    assert policy["background_tasks"]["prefer_job_queues_for_heavy_tasks"] is False
    assert policy["external_calls"] == [{
        "allowed_scopes": [], "category": None, "forbidden_scopes": [], "is_prefix_match": False,
        "pattern": "requests.get", "severity": "High", "suggestion": None}]


def test_returned_policy_written_back_reads_the_same(native, project):
    vurav = native.Vurav(str(project))
    write_policy(project, """\
        version: "7"
        endpoints: {thresholds: {max_sync_endpoints: 3}, blocking_calls: [{pattern: time.sleep, allowed_scopes: [dependency]}]}
        dependencies: {resources: [{kind: db, create_call_patterns: [{pattern: create_engine}]}]}
        background_tasks: {job_queues: [{name: q, package: app.tasks}]}
    """)
    for first in (native.Vurav(str(project)).fastapi_scaling_policy(), None):
        if first is None:
            (project / ".tovik" / "fastapi_scaling.yaml").unlink()
            first = vurav.fastapi_scaling_policy()
        write_policy(project, yaml.safe_dump(first))
        assert vurav.fastapi_scaling_policy() == first


@pytest.mark.parametrize("text, message", [
    ("endpoints: {}\n", "missing field `version`"),
    ("", "EOF while parsing a value"),
    ("version: '1'\nendpoints: {sync_handler_severity: medium}\n",
     "unknown variant `medium`, expected one of `Critical`, `High`, `Medium`, `Low`"),
    ("version: '1'\nexternal_calls: ~\n", "invalid type: unit value, expected a sequence"),
])
def test_invalid_policy_file_raises_value_error(native, project, text, message):
    path = write_policy(project, text)
    with pytest.raises(ValueError) as info:
        native.Vurav(str(project)).fastapi_scaling_policy()
    text = str(info.value)
    prefix = f"Invalid argument: Analysis config error in '{os.path.realpath(path)}': "
    assert text.startswith(prefix), text
    assert message in text[len(prefix):]


def test_hostile_policy_files_raise_value_error(native, project):
    bomb = "version: '1'\na0: &a0 [x, x]\n" + "".join(
        f"a{i}: &a{i} [*a{i - 1}, *a{i - 1}]\n" for i in range(1, 48)) + "external_calls: *a47\n"
    deep = "version: '1'\nendpoints: " + "[" * 200000 + "\n"
    vurav = native.Vurav(str(project))
    for text in (bomb, deep, "version: '1'\nmodels: {thresholds: {max_fields_per_model: -1}}\n",
                 "version: [1, 2]\n", b"version: '\xff'\n"):
        (project / ".tovik").mkdir(exist_ok=True)
        (project / ".tovik" / "fastapi_scaling.yaml").write_bytes(text if isinstance(text, bytes) else text.encode())
        with pytest.raises(ValueError, match="^Invalid argument: Analysis config error in "):
            vurav.fastapi_scaling_policy()
    (project / ".tovik" / "fastapi_scaling.yaml").unlink()
    (project / ".tovik" / "fastapi_scaling.yaml").mkdir()
    with pytest.raises(ValueError, match="Is a directory"):
        vurav.fastapi_scaling_policy()


def test_policy_method_takes_no_arguments(native, project):
    vurav = native.Vurav(str(project))
    with pytest.raises(TypeError):
        vurav.fastapi_scaling_policy(1)
    assert native.Vurav.fastapi_scaling_policy.__text_signature__ == "($self)"


# ---------------------------------------------------------------------------------------------
# The scaling report of small fixture apps

REPORT_KEYS = ["auth_wiring", "background_insights", "config_env_links", "db_patterns", "db_queries", "env_links",
               "external_calls", "lifespan_map", "middleware_stack", "policy_version", "side_effects", "stats",
               "test_links", "violations"]

SHOP = {
    "app/__init__.py": "",
    "app/main.py": """\
        from fastapi import FastAPI
        app = FastAPI()

        @app.get("/health")
        def health():
            return {"ok": True}

        @app.middleware("http")
        async def timing(request, call_next):
            time.sleep(0.1)
            return await call_next(request)
    """,
    "app/api/__init__.py": "",
    "app/api/orders.py": """\
        from fastapi import APIRouter, Depends, HTTPException
        import requests
        router = APIRouter(prefix="/orders")

        @router.post("/")
        async def place_order(session=Depends(get_session)):
            requests.post("https://pay.example")
            session.commit()
            raise HTTPException(status_code=400)

        class Repo:
            def place_order(self):
                self.db.session.execute("select 1")
    """,
    "app/config.py": """\
        import os
        from pydantic_settings import BaseSettings

        class Settings(BaseSettings):
            def load(self):
                return os.getenv("DATABASE_URL")
    """,
    "tests/test_orders.py": """\
        from app.api.orders import place_order

        def test_place_order():
            place_order()
    """,
    "broken.py": "def broken(:\n",
}


@pytest.fixture
def shop(make_project):
    return make_project(SHOP, name="shop")


def test_report_of_a_small_app_with_the_default_policy(native, shop):
    report = native.Vurav(str(shop)).analyze_fastapi_scaling()
    assert list(report) == REPORT_KEYS
    assert report["policy_version"] == "1.0"
    assert list(report["stats"]) == ["async_endpoints", "modules_with_endpoints", "sync_endpoints",
                                     "total_definitions", "total_endpoints"]
    assert report["stats"]["total_endpoints"] == 2
    assert report["stats"]["sync_endpoints"] == 1 and report["stats"]["async_endpoints"] == 1
    assert report["stats"]["modules_with_endpoints"] == 2

    by_category = {}
    for v in report["violations"]:
        assert list(v) == ["category", "file_path", "message", "qualified_name", "scope", "severity", "suggestion"]
        by_category.setdefault(v["category"], []).append(v)
    assert by_category["sync_handler"] == [{
        "category": "sync_handler", "file_path": "app/main.py",
        "message": "Endpoint 'app.main.health' is synchronous; convert to async to improve scalability",
        "qualified_name": "app.main.health", "scope": "endpoint", "severity": "Medium",
        "suggestion": "Use async HTTP handlers or move blocking work into background tasks"}]
    assert [v["qualified_name"] for v in by_category["direct_app_route"]] == ["app.main.health"]

    assert report["side_effects"] == [{"callee": "session.commit", "category": "commit",
                                       "file_path": "app/api/orders.py", "qualified_name": "app.api.orders.place_order"}]
    assert [h["callee"] for h in report["external_calls"]] == ["requests.post", "session.commit"]
    assert list(report["external_calls"][0]) == ["callee", "category", "file_path", "pattern", "qualified_name",
                                                 "severity"]
    # The method of the same name in the endpoint's file is attributed to it in the pattern pass only.
    assert ("self.db.session.execute", "db_query") in [(h["callee"], h["category"]) for h in report["db_patterns"]]
    assert "self.db.session.execute" not in [h["callee"] for h in report["db_queries"]]

    wiring = {w["qualified_name"]: w for w in report["auth_wiring"]}
    assert wiring["app.api.orders.place_order"]["has_http_exception"] is True
    assert list(wiring["app.main.health"]) == [
        "file_path", "has_custom_exception_handler", "has_http_exception", "has_jwt", "has_oauth2_provider",
        "has_permission_checks", "has_security_dependency", "jwt_calls", "permission_dependencies", "qualified_name",
        "security_dependencies", "security_dependency_count"]

    assert report["config_env_links"] == [{
        "env_hits": [{"callee": "os.getenv", "category": "env_access", "pattern": "os.getenv", "severity": "Medium"}],
        "file_path": "app/config.py", "settings_name": "app.config.Settings"}]
    assert report["env_links"] == []

    assert [(t["endpoint"], t["test_file"], t["test_caller"]) for t in report["test_links"]] == [
        ("app.api.orders.place_order", "tests/test_orders.py", "tests.test_orders.test_place_order")]
    assert list(report["test_links"][0]) == ["call_line", "endpoint", "endpoint_file", "test_caller", "test_file"]

    assert [m["qualified_name"] for m in report["middleware_stack"]] == ["app.main.timing"]
    stack = report["middleware_stack"][0]
    assert list(stack) == ["blocking_calls", "file_path", "is_async", "line_end", "line_start", "qualified_name",
                           "router_name"]
    assert stack["router_name"] == "app" and stack["is_async"] is True and stack["blocking_calls"] == []


def test_report_follows_the_policy_file(native, shop):
    write_policy(shop, """\
        version: shop-1
        middleware:
          blocking_calls: [{pattern: time.sleep, forbidden_scopes: [middleware], category: blocking}]
        dependencies:
          resources: [{kind: http, create_call_patterns: [{pattern: requests., is_prefix_match: true}]}]
        lifespan: {require_lifespan_for_kinds: [http]}
        background_tasks:
          heavy_call_patterns: [{pattern: requests.post}]
          prefer_job_queues_for_heavy_tasks: true
    """)
    report = native.Vurav(str(shop)).analyze_fastapi_scaling()
    assert report["policy_version"] == "shop-1"
    # Endpoints and routers were left out, so their warnings stay on; the heavy-call violation takes
    # the category of its pattern, which has none.
    assert sorted({str(v["category"]) for v in report["violations"]}) == [
        "None", "blocking", "direct_app_route", "missing_lifespan_for_resource", "sync_handler"]
    assert [v["scope"] for v in report["violations"] if v["category"] == "blocking"] == ["middleware"]
    assert report["middleware_stack"][0]["blocking_calls"] == [
        {"callee": "time.sleep", "category": "blocking", "pattern": "time.sleep", "severity": "High"}]
    assert report["lifespan_map"] == [{
        "first_usage": {"file_path": "app/api/orders.py", "qualified_name": "app.api.orders.place_order"},
        "has_lifespan_handler": False, "module": "app.api.orders", "resource_kind": "http"}]
    assert report["background_insights"] == [{
        "enqueued_via_job_queue": False, "file_path": "app/api/orders.py", "heavy_call": "requests.post",
        "is_inline_heavy_call": True, "matched_pattern": "requests.post",
        "qualified_name": "app.api.orders.place_order"}]
    # No pattern lists in the file: none of the project-wide lists is filled.
    assert report["external_calls"] == [] and report["db_patterns"] == [] and report["config_env_links"] == []


def test_disabled_policy_and_empty_project(native, make_project):
    root = make_project({"app/main.py": "@app.get('/')\ndef index():\n    pass\n"})
    write_policy(root, "version: off\nenabled: false\n")
    report = native.Vurav(str(root)).analyze_fastapi_scaling()
    assert report["stats"] == {"async_endpoints": 0, "modules_with_endpoints": 0, "sync_endpoints": 0,
                               "total_definitions": 1, "total_endpoints": 0}
    assert all(report[k] == [] for k in REPORT_KEYS if k not in ("stats", "policy_version"))

    empty = make_project({"README.md": "no code\n"}, name="empty")
    report = native.Vurav(str(empty)).analyze_fastapi_scaling()
    assert report["stats"]["total_definitions"] == 0
    assert len(report) == 14


def test_unparsable_and_denied_files_are_skipped(native, make_project, capfd):
    root = make_project({
        "app/api.py": "@app.get('/')\ndef index():\n    pass\n",
        "app/broken.py": "@app.get('/x')\ndef broken(:\n",
        "app/db_password.py": "@app.get('/secret')\ndef secret():\n    pass\n",
    })
    native.init_logging("tovik_atlas=debug")
    report = native.Vurav(str(root)).analyze_fastapi_scaling()
    assert report["stats"]["total_endpoints"] == 1
    assert [w["qualified_name"] for w in report["auth_wiring"]] == ["app.api.index"]
    err = capfd.readouterr().err
    assert "Failed to parse file during FastAPI scaling analysis" in err and "broken.py" in err
    assert "Skipping file denied by security configuration during FastAPI scaling analysis" in err


def test_invalid_policy_file_stops_the_analysis(native, shop):
    path = write_policy(shop, "version: '1'\nendpoints: ~\n")
    with pytest.raises(ValueError) as info:
        native.Vurav(str(shop)).analyze_fastapi_scaling()
    assert str(info.value) == (f"Invalid argument: Analysis config error in '{os.path.realpath(path)}': "
                               + str(info.value).split("': ", 1)[1])
    assert "invalid type: unit value, expected struct EndpointRules" in str(info.value)


def test_module_paths_match_the_index(native, shop):
    vurav = native.Vurav(str(shop))
    report = vurav.analyze_fastapi_scaling()
    indexed = {a["qualified_name"] for a in vurav.search("place_order")}
    reported = {w["qualified_name"] for w in report["auth_wiring"]}
    assert reported & indexed == {"app.api.orders.place_order"}
    assert native.Vurav.analyze_fastapi_scaling.__text_signature__ == "($self)"


@pytest.mark.parametrize("body, helpers, expected", [
    ("create_token('x')", "", ["create_token"]),
    ("CREATE_TOKEN()", "", ["CREATE_TOKEN"]),
    ("tokens.make()", "", ["tokens.make"]),
    ("compute()", "", []),
    # A call by the function's qualified name adds the names that function calls, one level down only.
    ("app.helpers.helper()", "def helper():\n    verify_oauth2()\n", ["verify_oauth2"]),
    ("helper()", "def helper():\n    verify_oauth2()\n", []),
    ("app.helpers.outer()", "def outer():\n    app.helpers.inner()\n\ndef inner():\n    verify_oauth2()\n",
     []),
])
def test_auth_wiring_lists_security_like_names_the_handler_calls(native, make_project, body, helpers, expected):
    root = make_project({
        "app/api.py": f"@app.get('/')\ndef index():\n    {body}\n",
        "app/helpers.py": helpers or "X = 1\n",
    })
    report = native.Vurav(str(root)).analyze_fastapi_scaling()
    wiring = {w["qualified_name"]: w for w in report["auth_wiring"]}
    assert sorted(wiring["app.api.index"]["security_dependencies"]) == expected
