"""What the firewall judges and how its two typo checks differ: module names only in a file, the
project's own modules as unknown, the popular-package check apart from the policy, and the warning
when no policy file exists."""

import pytest

POLICY = """\
mode: strict
allowed_packages: [requests]
blocked_patterns:
  - {pattern: os.system, reason: shell, severity: High}
  - {pattern: subprocess.Popen, reason: spawn, severity: High}
  - {pattern: os.exec, reason: replaces the process, severity: High, is_prefix_match: true}
internal_prefixes: ["app."]
"""

# (line of a file, what analyze_file reports for it: None when the import passes)
FILE_LINES = [
    ("from os import system", None),
    ("from subprocess import Popen", None),
    ("from os import execv", None),
    ("import os.system", ("os.system", "blocked")),
    ("import os.execv", ("os.execv", "blocked")),
    ("import app.models", ("app.models", "unknown")),
    ("from app import models", ("app", "unknown")),
    ("import mypkg", ("mypkg", "unknown")),
]


@pytest.fixture
def firewall(native, tmp_path):
    root = tmp_path / "project"
    (root / ".tovik").mkdir(parents=True)
    (root / ".tovik" / "firewall.yaml").write_text(POLICY)
    return native.Firewall(str(root))


def test_documented_limit_analyze_file_judges_module_names_only(firewall, tmp_path):
    for line, reported in FILE_LINES:
        source = tmp_path / "m.py"
        source.write_text(line + "\n")
        result = firewall.analyze_file(str(source))
        got = [(v["import"], v["status"]) for v in result["violations"]]
        assert got == ([reported] if reported else []), line
        assert result["passed"] is (reported is None), line
    # The names themselves, given whole, are blocked.
    assert [r["status"] for r in firewall.check_imports(["os.system", "subprocess.Popen", "os.execv"])] == [
        "blocked"] * 3


def test_documented_limit_a_latin1_comment_makes_analyze_file_fail(firewall, tmp_path):
    source = tmp_path / "latin1.py"
    source.write_bytes(b"# caf\xe9\nimport os\n")
    with pytest.raises(RuntimeError, match=r"^Failed to parse file: Cannot read file: .*UTF-8"):
        firewall.analyze_file(str(source))


@pytest.mark.parametrize("name, by_policy, by_popular_list", [
    # A known misspelling of the production policy: distance 0 in the reason; a swap costs two edits,
    # so the similarity 1 - 2/8 falls below the popular-package check's 0.8.
    ("reqeusts", ("typosquat", "Possible typosquat of 'requests' (distance: 0)"), (False, "")),
    ("djnago", ("typosquat", "Possible typosquat of 'django' (distance: 0)"), (False, "")),
    # One edit from a name of both lists: the two checks agree.
    ("requets", ("typosquat", "Possible typosquat of 'requests' (distance: 1)"), (True, "requests")),
])
def test_documented_limit_the_popular_package_check_can_disagree_with_check_import(native, tmp_path, name,
                                                                                  by_policy, by_popular_list):
    firewall = native.Firewall(str(tmp_path))
    verdict = firewall.check_import(name)
    assert (verdict["status"], verdict["reason"]) == by_policy
    check = firewall.check_typosquat(name)
    assert (check["is_typosquat"], check["intended_package"]) == by_popular_list


def test_a_missing_policy_file_logs_one_warning(run_python, tmp_path):
    root = tmp_path / "project"
    root.mkdir()
    done = run_python(
        f"""
        import tovik_native
        tovik_native.init_logging("warn")
        print(tovik_native.Firewall({str(root)!r}).policy_mode)
        """,
        env={"TOVIK_LOG": None},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["strict"]
    warnings = [line for line in done.stderr.splitlines() if "WARN" in line]
    assert len(warnings) == 1, done.stderr
    assert f"No firewall policy found at {root}/.tovik/firewall.yaml: " in warnings[0]
    assert warnings[0].endswith("using production defaults")
