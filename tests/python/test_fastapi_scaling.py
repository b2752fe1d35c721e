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
