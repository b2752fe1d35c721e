"""The Firewall class: construction from a policy file or the production defaults, the verdicts
on import names, lists and files, the popular-package check, the policy reports, and the
calling rules (argument errors, thread binding)."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

import tovik_native
from tovik_native import Firewall

BLOCKED_OS_SYSTEM = (
    "Package 'os.system' blocked by pattern 'os.system': "
    "Shell injection vulnerability, command execution"
)


def make_project(tmp_path, policy=None, raw=None):
    """A project root, with .tovik/firewall.yaml holding `policy` (text) or `raw` (bytes)."""
    root = tmp_path / "project"
    root.mkdir()
    if policy is not None or raw is not None:
        (root / ".tovik").mkdir()
        path = root / ".tovik" / "firewall.yaml"
        if raw is not None:
            path.write_bytes(raw)
        else:
            path.write_text(textwrap.dedent(policy), encoding="utf-8")
    return root


@pytest.fixture
def defaults_fw(tmp_path):
    return Firewall(str(tmp_path / "no-such-project"))


CUSTOM_POLICY = """\
    version: "7"
    mode: audit_only
    allowed_packages:
      - requests>=2.28
      - uvicorn[standard]
      - requests
    blocked_patterns:
      - pattern: pickle
        reason: no pickles
        severity: Critical
        is_prefix_match: true
      - pattern: eval
        reason: no eval
    internal_prefixes: [myapp.]
    typo_detection:
      enabled: false
    atlas:
      enabled: false
"""


class TestConstruction:
    def test_missing_project_uses_production_defaults(self, tmp_path):
        root = str(tmp_path / "nonexistent")
        fw = Firewall(root)
        assert fw.policy_mode == "strict"
        assert repr(fw) == f"Firewall(project_root='{root}', mode='strict')"
        assert str(fw) == repr(fw)
        assert fw.get_policy_info() == {
            "version": "2.0",
            "mode": "Strict",
            "allowed_packages_count": 120,
            "blocked_patterns_count": 27,
            "internal_prefixes_count": 3,
            "typo_detection_enabled": True,
            "atlas_enabled": True,
            "config_source": "production_defaults",
            "config_path": "",
        }
        assert list(fw.get_policy_info()) == [
            "version", "mode", "allowed_packages_count", "blocked_patterns_count",
            "internal_prefixes_count", "typo_detection_enabled", "atlas_enabled",
            "config_source", "config_path",
        ]

    def test_policy_file_is_read_and_reported(self, tmp_path):
        root = make_project(tmp_path, CUSTOM_POLICY)
        fw = Firewall(project_root=str(root))
        policy_file = str(root / ".tovik" / "firewall.yaml")
        assert fw.policy_mode == "audit_only"
        assert repr(fw) == f"Firewall(project_root='{root}', mode='audit_only')"
        info = fw.get_policy_info()
        assert info["version"] == "7"
        assert info["mode"] == "AuditOnly"
        assert info["allowed_packages_count"] == 3
        assert info["blocked_patterns_count"] == 2
        assert info["internal_prefixes_count"] == 1
        assert info["typo_detection_enabled"] is False
        assert info["atlas_enabled"] is False
        assert (info["config_source"], info["config_path"]) == ("file", policy_file)
        assert fw.get_allowed_packages() == ["requests>=2.28", "uvicorn[standard]", "requests"]
        assert fw.get_blocked_patterns() == [
            {"pattern": "pickle", "reason": "no pickles", "severity": "Critical"},
            {"pattern": "eval", "reason": "no eval", "severity": "Medium"},
        ]
        assert fw.list_rules() == {
            "allowed_packages": ["requests>=2.28", "uvicorn[standard]", "requests"],
            "blocked_patterns": fw.get_blocked_patterns(),
            "internal_prefixes": ["myapp."],
            "policy_mode": "audit_only",
            "typo_detection_enabled": False,
            "atlas_enabled": False,
            "version": "7",
            "config_source": "file",
            "config_path": policy_file,
        }
        assert list(fw.list_rules()) == [
            "allowed_packages", "blocked_patterns", "internal_prefixes", "policy_mode",
            "typo_detection_enabled", "atlas_enabled", "version", "config_source", "config_path",
        ]
        # The version requirement is reported as written but validation uses the name.
        assert fw.check_import("requests.sessions")["status"] == "allowed"
        assert fw.check_import("pickle.loads")["reason"] == (
            "Package 'pickle.loads' blocked by pattern 'pickle': no pickles"
        )
        # Typo detection is off: a misspelling stays unknown.
        assert fw.check_import("reqeusts")["status"] == "unknown"

    @pytest.mark.parametrize(
        "policy, raw",
        [
            ("", None),  # strict mode without allowed packages
            ("mode: Strict\n", None),
            ("allowed_packages: [a\n", None),
            ("allowed_packages: ~\n", None),
            ("mode: strict\nmode: strict\nallowed_packages: [x]\n", None),
            (None, b"allowed_packages: [caf\xe9]\n"),
        ],
        ids=["empty", "capitalised mode", "syntax", "null list", "duplicate key", "not utf-8"],
    )
    def test_unusable_file_falls_back_and_says_where_policy_came_from(self, tmp_path, policy, raw):
        fw = Firewall(str(make_project(tmp_path, policy, raw)))
        info = fw.get_policy_info()
        assert (info["version"], info["allowed_packages_count"]) == ("2.0", 120)
        # The file exists, but the policy in force is not from it.
        assert (info["config_source"], info["config_path"]) == ("production_defaults", "")
        assert fw.list_rules()["config_source"] == "production_defaults"

    def test_source_is_the_one_recorded_at_construction(self, tmp_path):
        root = make_project(tmp_path)
        fw = Firewall(str(root))
        (root / ".tovik").mkdir()
        (root / ".tovik" / "firewall.yaml").write_text("allowed_packages: [x]\n")
        assert fw.get_policy_info()["config_source"] == "production_defaults"
        assert Firewall(str(root)).get_policy_info()["config_source"] == "file"
        # Later edits reach no existing object either.
        (root / ".tovik" / "firewall.yaml").unlink()
        assert Firewall(str(root)).get_policy_info()["config_source"] == "production_defaults"

    def test_warning_and_ready_lines_are_logged(self, tmp_path):
        root = make_project(tmp_path, "mode: loud\n")
        script = (
            "import sys, tovik_native\n"
            "tovik_native.init_logging('info')\n"
            "tovik_native.Firewall(sys.argv[1])\n"
        )
        env = dict(os.environ)
        env.pop("TOVIK_LOG", None)
        done = subprocess.run(
            [sys.executable, "-c", script, str(root)], capture_output=True, text=True, env=env, timeout=60
        )
        assert done.returncode == 0, done.stderr
        lines = [line for line in done.stderr.splitlines() if "tovik_native::firewall" in line]
        assert len(lines) == 2, done.stderr
        policy_file = root / ".tovik" / "firewall.yaml"
        assert "WARN" in lines[0]
        assert f"No firewall policy found at {policy_file}: YAML parse error: mode: unknown variant `loud`" in lines[0]
        assert "unknown variant `loud`, expected one of `strict`, `audit_only`, `disabled`" in lines[0]
        assert ", using production defaults" in lines[0]
        assert "Firewall initialized" in lines[1]
        assert str(root) in lines[1]

    def test_class_shape(self):
        assert Firewall.__module__ == "tovik_native"
        assert Firewall.__text_signature__ == "(project_root)"
        assert Firewall.__doc__.startswith("Firewall - Python interface to the Tovik Dependency Firewall.")
        with pytest.raises(TypeError):
            type("Sub", (Firewall,), {})
        summaries = {
            "check_import": "Check if a single import is allowed.",
            "check_imports": "Check multiple imports at once.",
            "analyze_file": "Analyze a Python file for import violations.",
            "check_typosquat": "Check for typosquatting (misspelled package names).",
            "get_blocked_patterns": "Get the list of blocked patterns.",
            "get_policy_info": "Get policy information for debugging",
            "list_rules": "List all firewall rules and policies.",
            "get_allowed_packages": "Get the list of allowed packages.",
        }
        for name, summary in summaries.items():
            method = getattr(Firewall, name)
            assert method.__doc__.lstrip().startswith(summary), name
        assert Firewall.check_import.__text_signature__ == "($self, import_path)"
        assert Firewall.check_imports.__text_signature__ == "($self, imports)"
        assert Firewall.get_policy_info.__text_signature__ == "($self)"
        assert Firewall.policy_mode.__doc__.startswith("Get the current policy mode.")

    def test_root_must_be_a_string(self):
        with pytest.raises(TypeError, match=r"^argument 'project_root': 'int' object cannot be cast as 'str'$"):
            Firewall(5)
        with pytest.raises(TypeError):
            Firewall()


class TestChecks:
    @pytest.mark.parametrize(
        "name, status, reason, suggestion",
        [
            ("os.system", "blocked", BLOCKED_OS_SYSTEM, ""),
            ("requests", "allowed", "Import is allowed", ""),
            ("reqeusts", "typosquat", "Possible typosquat of 'requests' (distance: 0)", "requests"),
            ("numpyy", "typosquat", "Possible typosquat of 'numpy' (distance: 1)", "numpy"),
            ("app.core", "unknown", "Unknown package - not in allowed list", ""),
            ("os.path", "allowed", "Import is allowed", ""),
            ("urllib.parse", "allowed", "Import is allowed", ""),
            ("cryptography", "allowed", "Import is allowed", ""),
            ("marshmallow", "allowed", "Import is allowed", ""),
            ("os.spawnl", "blocked",
             "Package 'os.spawnl' blocked by pattern 'os.spawn': Process spawning without proper sanitization", ""),
            (".models", "unknown", "Unknown package - not in allowed list", ""),
            ("tensorflow", "unknown", "Unknown package - not in allowed list", ""),
        ],
    )
    def test_check_import(self, defaults_fw, name, status, reason, suggestion):
        result = defaults_fw.check_import(name)
        assert result == {"allowed": status == "allowed", "status": status, "reason": reason, "suggestion": suggestion}
        assert list(result) == ["allowed", "status", "reason", "suggestion"]
        assert defaults_fw.check_import(import_path=name) == result

    INTERNAL_POLICIES = {"defaults": None, "custom": """\
        allowed_packages: [mypkgs, toolz, secretpkgs]
        blocked_patterns:
          - {pattern: secretpkg, reason: not here}
        internal_prefixes: ["mypkg.", tools, "secretpkg."]
    """}

    @pytest.mark.parametrize(
        "policy, name, status, suggestion",
        [
            # The built-in prefixes "app.", "src." and "lib." name the packages themselves too.
            ("defaults", "app", "unknown", ""),
            ("defaults", "src", "unknown", ""),
            ("defaults", "lib", "unknown", ""),
            ("defaults", "app.core", "unknown", ""),
            ("defaults", "ap", "typosquat", "abc"),
            ("defaults", "libs", "typosquat", "zlib"),
            ("custom", "mypkg", "unknown", ""),
            ("custom", "mypkg.sub", "unknown", ""),
            ("custom", "mypk", "typosquat", "mypkgs"),
            # Only a prefix ending in "." names a bare package: "tools" is no module boundary.
            ("custom", "tool", "typosquat", "toolz"),
            ("custom", "tools", "unknown", ""),
            # Rules still come first.
            ("custom", "secretpkg", "blocked", ""),
        ],
    )
    def test_bare_internal_package_is_the_projects_own(self, tmp_path, policy, name, status, suggestion):
        fw = Firewall(str(make_project(tmp_path, self.INTERNAL_POLICIES[policy])))
        result = fw.check_import(name)
        assert (result["status"], result["suggestion"]) == (status, suggestion)
        if status == "unknown":
            assert result["reason"] == "Unknown package - not in allowed list"

    def test_file_importing_its_own_package_has_no_typosquat(self, defaults_fw, tmp_path):
        path = tmp_path / "main.py"
        path.write_text("from app import settings\nimport src\nimport lib.util\n")
        assert [(v["import"], v["status"]) for v in defaults_fw.analyze_file(str(path))["violations"]] == [
            ("app", "unknown"), ("src", "unknown"), ("lib.util", "unknown"),
        ]

    def test_check_imports_uses_short_reasons(self, defaults_fw):
        names = ["requests", "os.system", "reqeusts", "app.core"]
        assert defaults_fw.check_imports(names) == [
            {"import": "requests", "allowed": True, "status": "allowed", "reason": "Import is allowed"},
            {"import": "os.system", "allowed": False, "status": "blocked", "reason": BLOCKED_OS_SYSTEM},
            {"import": "reqeusts", "allowed": False, "status": "typosquat", "reason": "Possible typosquat of 'requests'"},
            {"import": "app.core", "allowed": False, "status": "unknown", "reason": "Unknown package"},
        ]
        assert list(defaults_fw.check_imports(names)[0]) == ["import", "allowed", "status", "reason"]
        assert defaults_fw.check_imports(tuple(names)) == defaults_fw.check_imports(names)
        assert defaults_fw.check_imports([]) == []

    def test_check_imports_agrees_with_check_import(self, defaults_fw):
        names = ["json", "pickle", "flaks", "xml.etree.ElementTree", "", "sqlalchemy.orm", "crypt", "evaluate"]
        for row, name in zip(defaults_fw.check_imports(names), names):
            single = defaults_fw.check_import(name)
            assert (row["import"], row["allowed"], row["status"]) == (name, single["allowed"], single["status"])

    class StrSub(str):
        pass

    def test_check_imports_argument_errors(self, defaults_fw):
        with pytest.raises(TypeError, match=r"^argument 'imports': "):
            defaults_fw.check_imports("requests")
        with pytest.raises(TypeError, match=r"^argument 'imports': 'int' object cannot be cast as 'Sequence'$"):
            defaults_fw.check_imports(5)
        with pytest.raises(TypeError, match=r"^argument 'imports': 'set' object cannot be cast as 'Sequence'$"):
            defaults_fw.check_imports({"requests"})
        with pytest.raises(TypeError, match=r"^argument 'imports': 'bytes' object cannot be cast as 'str'$"):
            defaults_fw.check_imports(["requests", b"os"])
        # A str subclass is a str.
        assert defaults_fw.check_imports([self.StrSub("requests")])[0]["status"] == "allowed"

    class Failing:
        """A sequence that claims a huge length and raises `error` when read."""

        def __init__(self, error):
            self.error = error

        def __len__(self):
            return 10**18

        def __getitem__(self, index):
            raise self.error

    def test_check_imports_sequences_that_misbehave(self, defaults_fw):
        # The claimed length does not decide what is allocated: the first element is what fails.
        with pytest.raises(TypeError, match=r"^argument 'imports': 'int' object cannot be cast as 'str'$"):
            defaults_fw.check_imports(range(10**18))
        assert defaults_fw.check_imports(self.Failing(IndexError())) == []
        # The sequence's own TypeError is reported against the argument; other errors pass unchanged.
        with pytest.raises(TypeError, match=r"^argument 'imports': boom$"):
            defaults_fw.check_imports(self.Failing(TypeError("boom")))
        with pytest.raises(KeyError):
            defaults_fw.check_imports(self.Failing(KeyError("k")))
        with pytest.raises(UnicodeEncodeError):
            defaults_fw.check_imports(["\ud800"])

    def test_check_typosquat(self, defaults_fw):
        assert defaults_fw.check_typosquat("numpi") == {
            "is_typosquat": True, "intended_package": "numpy", "similarity": 0.8,
        }
        assert defaults_fw.check_typosquat(package_name="numpy") == {
            "is_typosquat": False, "intended_package": "", "similarity": 0.0,
        }
        assert defaults_fw.check_typosquat("Requestss")["similarity"] == pytest.approx(1 - 1 / 9)
        assert defaults_fw.check_typosquat(".requests")["is_typosquat"] is False
        assert isinstance(defaults_fw.check_typosquat("x")["similarity"], float)

    def test_mode_changes_no_verdict(self, tmp_path):
        verdicts = []
        for mode in ("strict", "audit_only", "disabled"):
            root = tmp_path / mode
            (root / ".tovik").mkdir(parents=True)
            (root / ".tovik" / "firewall.yaml").write_text(f"mode: {mode}\nallowed_packages: [flask]\n")
            fw = Firewall(str(root))
            assert fw.policy_mode == mode
            verdicts.append(fw.check_imports(["flask", "flsk", "os", "zzz"]))
        assert verdicts[0] == verdicts[1] == verdicts[2]


class TestAnalyzeFile:
    def test_clean_file_passes(self, defaults_fw, tmp_path):
        path = tmp_path / "clean.py"
        path.write_text("import requests\n")
        result = defaults_fw.analyze_file(str(path))
        assert result == {"file_path": str(path), "imports_found": 1, "violations": [], "passed": True}
        assert list(result) == ["file_path", "imports_found", "violations", "passed"]

    def test_violations_in_import_order(self, defaults_fw, tmp_path):
        path = tmp_path / "mod.py"
        path.write_text(
            "import json\n"
            "from app.core import x\n"
            "def f():\n"
            "    import os.system, reqeusts as r\n"
            "from . import sibling\n"
        )
        result = defaults_fw.analyze_file(file_path=str(path))
        assert result["imports_found"] == 5
        assert result["passed"] is False
        assert result["violations"] == [
            {"import": "app.core", "line": 2, "status": "unknown", "reason": "Unknown package - not in allowed list"},
            {"import": "os.system", "line": 4, "status": "blocked", "reason": BLOCKED_OS_SYSTEM},
            {"import": "reqeusts", "line": 4, "status": "typosquat",
             "reason": "Possible typosquat of 'requests' (distance: 0)", "suggestion": "requests"},
            {"import": ".", "line": 5, "status": "unknown", "reason": "Unknown package - not in allowed list"},
        ]

    def test_comments_and_semicolons_end_import_statements(self, defaults_fw, tmp_path):
        path = tmp_path / "stmts.py"
        path.write_text(
            "import os  # paths\n"
            "from json import loads # x\n"
            "import json.decoder; import pickle\n"
            "x = 'a; import marshal'; from shelve import open\n"
            "import requests # ; import dill\n"
        )
        result = defaults_fw.analyze_file(str(path))
        # os, json, json.decoder, pickle, shelve, requests: the string and the comment hide the rest.
        assert result["imports_found"] == 6
        assert [(v["import"], v["line"], v["status"]) for v in result["violations"]] == [
            ("pickle", 3, "blocked"),
            ("shelve", 4, "blocked"),
        ]

    @pytest.mark.parametrize(
        "source, imports_found, violations",
        [
            ("import os, \\\nsys\nimport flaks\n", 3, [("flaks", 3, "typosquat")]),
            ("import \\\n    pickle\n", 1, [("pickle", 1, "blocked")]),
            ("x = 1; \\\n  import pickle\n", 1, [("pickle", 2, "blocked")]),
            ("from reqeusts import a, \\\n    b\nimport pickle\n", 2, [("reqeusts", 1, "typosquat"), ("pickle", 3, "blocked")]),
            ("import os  # \\\nimport pickle\n", 2, [("pickle", 2, "blocked")]),
            ("s = 'a\\\\' # \\\nimport pickle\n", 1, [("pickle", 2, "blocked")]),
            ("s = 'a \\\nimport pickle'\nimport json\n", 1, []),
        ],
        ids=["names", "module", "after semicolon", "from", "comment", "closed string", "open string"],
    )
    def test_backslash_continues_a_line_outside_comments(self, defaults_fw, tmp_path, source, imports_found, violations):
        # As Python joins the lines: a name continued below is read whole and keeps the line its
        # statement starts on; a backslash in a comment or in a closed string continues nothing.
        path = tmp_path / "continued.py"
        path.write_text(source)
        result = defaults_fw.analyze_file(str(path))
        assert result["imports_found"] == imports_found
        assert [(v["import"], v["line"], v["status"]) for v in result["violations"]] == violations

    def test_byte_order_mark_and_windows_line_endings(self, defaults_fw, tmp_path):
        path = tmp_path / "bom.py"
        path.write_bytes(b"\xef\xbb\xbfimport pickle\r\nimport json\r\n")
        result = defaults_fw.analyze_file(str(path))
        assert result["imports_found"] == 2
        assert [(v["import"], v["line"], v["status"]) for v in result["violations"]] == [("pickle", 1, "blocked")]

    def test_relative_path_resolves_against_the_working_directory(self, defaults_fw, tmp_path, monkeypatch):
        (tmp_path / "rel.py").write_text("import flaks\n")
        monkeypatch.chdir(tmp_path)
        assert defaults_fw.analyze_file("rel.py")["violations"][0]["suggestion"] == "flask"

    def test_unreadable_files(self, defaults_fw, tmp_path):
        not_utf8 = tmp_path / "latin1.py"
        not_utf8.write_bytes(b"import caf\xe9\n")
        for path in (tmp_path / "missing.py", tmp_path, not_utf8):
            with pytest.raises(RuntimeError, match=r"^Failed to parse file: Cannot read file: "):
                defaults_fw.analyze_file(str(path))
        with pytest.raises(RuntimeError, match="No such file or directory"):
            defaults_fw.analyze_file(str(tmp_path / "missing.py"))
        with pytest.raises(TypeError, match=r"^argument 'file_path': 'PosixPath' object cannot be cast as 'str'$"):
            defaults_fw.analyze_file(tmp_path / "x.py")


class TestCallingRules:
    def test_argument_matching(self, defaults_fw):
        with pytest.raises(TypeError, match=r"^Firewall.check_import\(\) missing 1 required positional argument: 'import_path'$"):
            defaults_fw.check_import()
        with pytest.raises(TypeError, match=r"^Firewall.check_import\(\) got an unexpected keyword argument 'name'$"):
            defaults_fw.check_import(name="x")
        with pytest.raises(TypeError, match=r"^Firewall.check_import\(\) takes 1 positional arguments? but 2 were given$"):
            defaults_fw.check_import("a", "b")
        with pytest.raises(TypeError, match=r"^Firewall.check_import\(\) got multiple values for argument 'import_path'$"):
            defaults_fw.check_import("a", import_path="b")
        with pytest.raises(TypeError, match=r"^argument 'import_path': 'NoneType' object cannot be cast as 'str'$"):
            defaults_fw.check_import(None)
        with pytest.raises(TypeError, match=r"^argument 'package_name': 'int' object cannot be cast as 'str'$"):
            defaults_fw.check_typosquat(3)
        for method in ("get_policy_info", "list_rules", "get_allowed_packages", "get_blocked_patterns"):
            with pytest.raises(TypeError):
                getattr(defaults_fw, method)(1)

    def test_receiver_must_be_a_firewall(self):
        with pytest.raises(TypeError):
            Firewall.check_import(object(), "x")
        with pytest.raises(TypeError):
            Firewall.policy_mode.__get__(object())

    def test_other_threads_are_refused_outside_exception(self, defaults_fw):
        caught = []

        def use():
            try:
                defaults_fw.check_import("requests")
            except BaseException as exc:  # noqa: B036 - the fault is not an Exception
                caught.append(exc)

        worker = threading.Thread(target=use)
        worker.start()
        worker.join()
        assert len(caught) == 1
        assert not isinstance(caught[0], Exception)
        assert "tovik_native::firewall::PyFirewall is unsendable, but sent to another thread" in str(caught[0])
        # The owner thread goes on unaffected.
        assert defaults_fw.check_import("requests")["allowed"] is True

    def test_release_on_another_thread_is_reported_not_performed(self, tmp_path, monkeypatch):
        made = []
        worker = threading.Thread(target=lambda: made.append(Firewall(str(tmp_path))))
        worker.start()
        worker.join()
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", reports.append)
        made.clear()  # the last reference goes away here, on the main thread
        assert len(reports) == 1
        assert isinstance(reports[0].exc_value, RuntimeError)
        assert str(reports[0].exc_value) == (
            "tovik_native::firewall::PyFirewall is unsendable, but is being dropped on another thread"
        )

    def test_module_exposes_the_class_last(self):
        assert tovik_native.__all__[-1] == "Firewall"
        assert tovik_native.Firewall is Firewall
