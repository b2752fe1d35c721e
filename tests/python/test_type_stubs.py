"""The type stubs (tovik_native.pyi, beside the binding in src/) against the built module.

The stub must name exactly what the module has, with the parameter names and defaults of each text
signature; the result types must describe what the methods really return on the sample project; and
a typed use of the module must pass `mypy --strict` (where mypy is installed) while misuse fails.
"""

import __future__
import ast
import importlib.util
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import types
import typing
from pathlib import Path

import pytest

import tovik_native

REPO = Path(__file__).resolve().parents[2]
STUB = next((REPO / "src").rglob("tovik_native.pyi"))
SAMPLE_PROJECT = REPO / "examples" / "sample_project"
STUB_HINT = f"add it to {STUB.relative_to(REPO)}"


# ---------------------------------------------------------------------------------------------
# Reading the stub

def stub_tree():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def is_typed_dict(node):
    if isinstance(node, ast.ClassDef):
        return any(isinstance(b, ast.Name) and b.id == "TypedDict" for b in node.bases)
    return (isinstance(node, ast.Assign) and isinstance(node.value, ast.Call)
            and isinstance(node.value.func, ast.Name) and node.value.func.id == "TypedDict")


def defined_names(body):
    """{name: node} of the definitions directly in a module or class body."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    names[target.id] = node
    return names


def public(names):
    return {n for n in names if not n.startswith("_")}


def text_signature(func, drop_first):
    """The interpreter's text signature for a stub function: "($self, query, limit=None)"."""
    a = func.args
    params = [*a.posonlyargs, *a.args]
    defaults = [None] * (len(params) - len(a.defaults)) + list(a.defaults)
    parts = []
    for i, (param, default) in enumerate(zip(params, defaults)):
        if i == 0 and drop_first == "self":
            parts.append("$self")
        elif i == 0 and drop_first == "cls":  # constructors: the text signature omits it
            continue
        else:
            parts.append(param.arg if default is None else f"{param.arg}={ast.unparse(default)}")
    if a.vararg:
        parts.append(f"*{a.vararg.arg}")
    elif a.kwonlyargs:
        parts.append("*")
    for param, default in zip(a.kwonlyargs, a.kw_defaults):
        parts.append(param.arg if default is None else f"{param.arg}={ast.unparse(default)}")
    if a.kwarg:
        parts.append(f"**{a.kwarg.arg}")
    return "(" + ", ".join(parts) + ")"


def decorator_names(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def stub_namespace():
    """Executes the stub (annotations left unevaluated) so its result types can be inspected."""
    code = compile(STUB.read_text(), str(STUB), "exec",
                   flags=__future__.annotations.compiler_flag, dont_inherit=True)
    module = types.ModuleType("tovik_native_stub")
    sys.modules[module.__name__] = module
    try:
        exec(code, module.__dict__)
    finally:
        del sys.modules[module.__name__]
    return module.__dict__


# ---------------------------------------------------------------------------------------------
# Names, kinds and signatures

RUNTIME_CLASSES = [tovik_native.Vurav, tovik_native.Firewall, tovik_native.ArtifactKind]


def test_stub_names_the_module_contents_and_nothing_else():
    stub = defined_names(stub_tree().body)
    module_names = public(vars(tovik_native)) | {"__version__"}
    stub_names = public(stub) | ({"__version__"} & set(stub))
    assert set(tovik_native.__all__) <= module_names
    missing = sorted(module_names - stub_names)
    extra = sorted(stub_names - module_names)
    assert not missing, f"module names without a stub: {missing}; {STUB_HINT}"
    assert not extra, f"stub names that the module does not have: {extra}"
    # The underscore names are typing-only: result dicts and the literal types they use.
    for name, node in stub.items():
        if name.startswith("_") and name != "__version__":
            assert is_typed_dict(node) or isinstance(node, ast.Assign), f"{name} is not a type"


@pytest.mark.parametrize("cls", RUNTIME_CLASSES, ids=lambda c: c.__name__)
def test_every_class_member_has_a_stub_of_the_same_kind(cls):
    stub_class = defined_names(stub_tree().body)[cls.__name__]
    stub_members = defined_names(stub_class.body)
    runtime_members = public(vars(cls))

    missing = sorted(runtime_members - public(stub_members))
    assert not missing, (
        f"{cls.__name__} members without a stub: {', '.join(missing)}; "
        f"{STUB_HINT} in the class {cls.__name__}")
    extra = sorted(public(stub_members) - runtime_members)
    assert not extra, f"{cls.__name__} stub members that the class does not have: {extra}"

    for name in sorted(runtime_members):
        value, node = vars(cls)[name], stub_members[name]
        where = f"{cls.__name__}.{name}"
        if isinstance(value, types.GetSetDescriptorType):
            assert isinstance(node, ast.FunctionDef) and "property" in decorator_names(node), \
                f"{where} is a property: declare it with @property"
        elif isinstance(value, str):
            assert isinstance(node, ast.AnnAssign) and node.value is not None, f"{where} is a constant"
            assert ast.literal_eval(node.value) == value, f"{where} is {value!r} in the module"
        else:
            assert isinstance(node, ast.FunctionDef) and not decorator_names(node), f"{where} is a method"

    # None of the classes can be subclassed; the stub says so with @final.
    subclassable = bool(cls.__flags__ & (1 << 10))
    assert ("final" in decorator_names(stub_class)) != subclassable, cls.__name__


def runtime_signatures():
    """(label, runtime text signature, stub function node, what the first parameter is)."""
    stub = defined_names(stub_tree().body)
    rows = []
    for name in tovik_native.__all__:
        value = getattr(tovik_native, name)
        if isinstance(value, types.BuiltinFunctionType):
            rows.append((name, value.__text_signature__, stub.get(name), None))
    for cls in RUNTIME_CLASSES:
        members = defined_names(stub[cls.__name__].body)
        if cls.__text_signature__ is not None:
            ctor = members.get("__new__") or members.get("__init__")
            rows.append((f"{cls.__name__}()", cls.__text_signature__, ctor, "cls"))
        for name, value in vars(cls).items():
            if isinstance(value, types.MethodDescriptorType) and not name.startswith("_"):
                rows.append((f"{cls.__name__}.{name}", value.__text_signature__, members.get(name), "self"))
    return rows


def test_stub_signatures_match_the_text_signatures():
    mismatches = []
    for label, expected, node, first in runtime_signatures():
        if node is None:
            mismatches.append(f"{label}: no stub; {STUB_HINT}")
            continue
        got = text_signature(node, first)
        if got != expected:
            mismatches.append(f"{label}: the module says {expected}, the stub {got}")
    assert not mismatches, "\n".join(mismatches)


def test_signature_rendering_covers_every_parameter_form():
    cases = [
        ("def f(self, query, limit=None): ...", "self", "($self, query, limit=None)"),
        ("def f(self): ...", "self", "($self)"),
        ("def f(self, **kwargs): ...", "self", "($self, **kwargs)"),
        ("def f(self, a, *, b=1, **kw): ...", "self", "($self, a, *, b=1, **kw)"),
        ("def __new__(cls, project_root): ...", "cls", "(project_root)"),
        ("def f(level=None): ...", None, "(level=None)"),
    ]
    for source, first, expected in cases:
        assert text_signature(ast.parse(source).body[0], first) == expected, source


# ---------------------------------------------------------------------------------------------
# Result types against real results

def conforms(value, hint, ns, path="result"):
    """Problems found where `value` does not have the stub type `hint`; empty when it does."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if hint is type(None) or hint is None:
        return [] if value is None else [f"{path}: {value!r} is not None"]
    if origin in (typing.Union, types.UnionType):
        options = [conforms(value, a, ns, path) for a in args]
        return [] if any(not o for o in options) else [f"{path}: {value!r} matches none of {hint}"]
    if origin is typing.Literal:
        return [] if value in args else [f"{path}: {value!r} is not one of {args}"]
    if origin is list:
        if not isinstance(value, list):
            return [f"{path}: {type(value).__name__} is not a list"]
        return [p for i, v in enumerate(value) for p in conforms(v, args[0], ns, f"{path}[{i}]")]
    if origin is tuple:
        if not isinstance(value, tuple) or len(value) != len(args):
            return [f"{path}: {value!r} is not a tuple of {len(args)}"]
        return [p for i, (v, a) in enumerate(zip(value, args)) for p in conforms(v, a, ns, f"{path}[{i}]")]
    if origin is dict:
        if not isinstance(value, dict):
            return [f"{path}: {type(value).__name__} is not a dict"]
        return [p for k, v in value.items()
                for p in conforms(k, args[0], ns, f"{path} key") + conforms(v, args[1], ns, f"{path}[{k!r}]")]
    if typing.is_typeddict(hint):
        if not isinstance(value, dict):
            return [f"{path}: {type(value).__name__} is not a dict ({hint.__name__})"]
        keys = set(value)
        problems = []
        if hint.__required_keys__ - keys:
            problems.append(f"{path}: keys missing from the dict: {sorted(hint.__required_keys__ - keys)}")
        if keys - hint.__required_keys__ - hint.__optional_keys__:
            problems.append(f"{path}: keys not in {hint.__name__}: "
                            f"{sorted(keys - hint.__required_keys__ - hint.__optional_keys__)}")
        fields = typing.get_type_hints(hint, globalns=ns)
        for key in keys & set(fields):
            problems += conforms(value[key], fields[key], ns, f"{path}[{key!r}]")
        return problems
    if hint is float:
        return [] if isinstance(value, (float, int)) and not isinstance(value, bool) else [f"{path}: {value!r} is not a float"]
    if hint is int:
        return [] if isinstance(value, int) and not isinstance(value, bool) else [f"{path}: {value!r} is not an int"]
    if isinstance(hint, type):
        return [] if type(value) is hint else [f"{path}: {value!r} is not a {hint.__name__}"]
    raise AssertionError(f"{path}: the check does not know the type {hint!r}")


@pytest.fixture
def sample_project(tmp_path):
    root = tmp_path / "sample_project"
    shutil.copytree(SAMPLE_PROJECT, root, ignore=shutil.ignore_patterns(".tovik", "__pycache__"))
    # A file whose import is a typosquat, so violation dicts with their optional key appear too.
    (root / "app" / "typo.py").write_text("import reqeusts\nimport os.system\n")
    return root


# (object, method, arguments): one real call per method. "index" is a Vurav over a scanned copy of
# the sample project, "fresh index" one that has not scanned yet, "firewall" a Firewall there; None
# as the arguments reads a property, a dict passes them as keywords. A new method returning a dict
# gets its row here so its result type is checked.
CALLS = [
    ("fresh index", "health", ()),
    ("index", "scan", ()),
    ("index", "search", ("user",)),
    ("index", "search_by_feature", ("function",)),
    ("index", "count", ()),
    ("index", "health", ()),
    ("index", "detect_patterns", ()),
    ("index", "get_patterns", ()),
    ("index", "analyze_function_impact", ("get_user_service",)),
    ("index", "analyze_file_impact", ("app/services/users.py",)),
    ("index", "get_dependents", ("app/models.py",)),
    ("index", "get_dependencies", ("app/main.py",)),
    ("index", "detect_cycles", ()),
    ("index", "glob_python_files", ("**/*.py", 1000)),
    ("index", "grep_spans", ("def ", 5)),
    ("index", "read_span", ("app/main.py", 1, 3)),
    ("index", "search_spans", ("create_user", 5)),
    ("index", "project_root", None),
    ("index", "fastapi_scaling_policy", ()),
    ("index", "analyze_fastapi_scaling", ()),
    ("index", "analyze_fastapi_router_topology", ()),
    ("index", "fastapi_truth_capsule", {"method": "post", "path": "/v1/"}),
    ("firewall", "check_import", ("reqeusts",)),
    ("firewall", "check_imports", (["requests", "os.system", "reqeusts", "app.core"],)),
    ("firewall", "analyze_file", ("{root}/app/typo.py",)),
    ("firewall", "check_typosquat", ("numpi",)),
    ("firewall", "get_blocked_patterns", ()),
    ("firewall", "get_policy_info", ()),
    ("firewall", "list_rules", ()),
    ("firewall", "get_allowed_packages", ()),
    ("firewall", "policy_mode", None),
]


def test_results_have_the_stub_types(sample_project, tmp_path):
    ns = stub_namespace()
    unscanned = tmp_path / "unscanned"
    shutil.copytree(sample_project, unscanned)
    objects = {"fresh index": tovik_native.Vurav(str(unscanned)),
               "index": tovik_native.Vurav(str(sample_project)),
               "firewall": tovik_native.Firewall(str(sample_project))}
    objects["index"].scan()
    problems = []
    for name, method, args in CALLS:
        target = objects[name]
        stub_member = vars(ns[type(target).__name__])[method]
        if args is None:  # a property
            value = getattr(target, method)
            hint = typing.get_type_hints(stub_member.fget, globalns=ns)["return"]
        else:
            if isinstance(args, dict):  # keyword arguments
                value = getattr(target, method)(**args)
            else:
                args = tuple(a.format(root=sample_project) if isinstance(a, str) else a for a in args)
                value = getattr(target, method)(*args)
            hint = typing.get_type_hints(stub_member, globalns=ns)["return"]
        label = f"{type(target).__name__}.{method}"
        if isinstance(value, list) and not value:
            problems.append(f"{label}{args}: the empty result checks nothing; pick arguments that find something")
        problems += conforms(value, hint, ns, label)
    assert not problems, "\n".join(problems)


def test_duplicate_pairs_have_the_stub_type(tmp_path):
    # A scan stores signatures without annotations, so pairs come only from annotated rows.
    root = tmp_path / "project"
    root.mkdir()
    index = tovik_native.Vurav(str(root))
    with sqlite3.connect(index.health()["db_path"]) as db:
        for module in ("a", "b"):
            db.execute("INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, signature, "
                       "line_start, line_end) VALUES ('f', ?, 'function', ?, ?, '(x: int, y: str) -> int', 1, 2)",
                       (f"{module}.f", f"{module}.py", module))
    db.close()
    ns = stub_namespace()
    value = index.find_duplicates()
    hint = typing.get_type_hints(vars(ns["Vurav"])["find_duplicates"], globalns=ns)["return"]
    assert value and not conforms(value, hint, ns, "Vurav.find_duplicates")


def test_optional_violation_key_appears_on_the_sample(sample_project):
    # The typosquat violation carries "suggestion", the blocked one does not: both forms of the
    # violation dict are seen by the check above.
    report = tovik_native.Firewall(str(sample_project)).analyze_file(str(sample_project / "app" / "typo.py"))
    by_import = {v["import"]: v for v in report["violations"]}
    assert by_import["reqeusts"]["suggestion"] == "requests"
    assert "suggestion" not in by_import["os.system"]


def test_conformance_check_reports_wrong_results():
    ns = stub_namespace()
    span = {"evidence_type": "grep", "file_path": "a.py", "kind": None, "line_end": 1, "line_start": 1,
            "score": 0.5, "snippet": None}
    hint = typing.get_type_hints(vars(ns["Vurav"])["grep_spans"], globalns=ns)["return"]
    assert conforms([span], hint, ns) == []
    wrong = [
        {**span, "evidence_type": "index"},                      # not one of the literal texts
        {k: v for k, v in span.items() if k != "snippet"},       # a key missing
        {**span, "path": "a.py"},                                # a key the type does not have
        {**span, "line_end": True},                              # a bool where an int belongs
        {**span, "score": "0.5"},                                # a str where a float belongs
    ]
    for value in wrong:
        assert conforms([value], hint, ns), value


# ---------------------------------------------------------------------------------------------
# mypy

TYPED_USE = """
    from typing import TYPE_CHECKING

    import tovik_native
    from tovik_native import ArtifactKind, Firewall, Vurav

    if TYPE_CHECKING:
        from tovik_native import _SpanHit


    def describe(hit: "_SpanHit") -> str:
        return f"{hit['file_path']}:{hit['line_start']}"


    def main(root: str) -> list[str]:
        atlas = Vurav(root)
        found: int = atlas.scan()["stats"]["artifacts_found"]
        names = [a["qualified_name"] for a in atlas.search("user", limit=5) if a["kind"] == ArtifactKind.FUNCTION]
        spans = [describe(s) for s in atlas.search_spans("create_user")]
        text: str = atlas.read_span("app/main.py", 1, 2, max_bytes=None)
        last: int | None = atlas.health()["last_scan"]
        firewall = Firewall(root)
        verdict = firewall.check_import("reqeusts")
        report = firewall.analyze_file("app/main.py")
        suggestions = [v.get("suggestion", "") for v in report["violations"]]
        mode: str = firewall.policy_mode
        digest: str = tovik_native.compute_file_hash("app/main.py")
        tovik_native.init_logging("warn")
        return [str(found), *names, *spans, text, str(last), verdict["status"], *suggestions, mode, digest,
                tovik_native.version(), tovik_native.__version__]
"""

# Each line must be refused by mypy --strict: the stubs really constrain what callers do.
MISUSES = [
    'Vurav(".").search(5)',                                   # query must be a str
    'Vurav(".").search_spans("x")[0]["path"]',                # span dicts carry file_path
    'Vurav(".").scan()["files_missing"]',                     # no such key
    'Vurav(".").project_root + 1',                            # a str property
    'Firewall(".").check_import("x", "y")',                   # one argument only
    'Vurav(".").glob_python_files(pattern=1)',                # wrong type by keyword
    'Vurav(".").read_span("a.py", 1)',                        # line_end is required
    'Vurav(".").no_such_method()',                            # unknown method
    'ArtifactKind.FUNCTION = "x"',                            # constants are final
    'class Mine(Vurav): pass',                                # classes are final
]


def run_mypy(tmp_path, source):
    stubs = tmp_path / "stubs"
    stubs.mkdir(exist_ok=True)
    shutil.copyfile(STUB, stubs / "tovik_native.pyi")
    program = tmp_path / "program.py"
    program.write_text(source)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", str(program)],
        capture_output=True, text=True, cwd=tmp_path, env={"MYPYPATH": str(stubs), "PATH": "/usr/bin:/bin"},
        timeout=300,
    )


mypy_missing = importlib.util.find_spec("mypy") is None


@pytest.mark.skipif(mypy_missing, reason="mypy is not installed (Debian package python3-mypy)")
def test_typed_use_passes_mypy_strict(tmp_path):
    result = run_mypy(tmp_path, textwrap.dedent(TYPED_USE))
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(mypy_missing, reason="mypy is not installed (Debian package python3-mypy)")
def test_misuse_is_refused_by_mypy(tmp_path):
    header = "from tovik_native import ArtifactKind, Firewall, Vurav\n"
    result = run_mypy(tmp_path, header + "\n".join(MISUSES) + "\n")
    flagged = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    unflagged = [m for i, m in enumerate(MISUSES, start=2) if i not in flagged]
    assert not unflagged, f"mypy accepted: {unflagged}\n{result.stdout}"
