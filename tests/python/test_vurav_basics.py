"""Vurav construction, repr/str, project_root, count, health and the constructor's failures."""

import os
import pathlib
import re
import sqlite3
import sys
import threading

import pytest

from conftest import artifact_row, seed_index


# ---------------------------------------------------------------------------------------------
# Construction, repr and project_root


def test_construct_creates_the_index_and_keeps_the_argument(native, project):
    v = native.Vurav(str(project))
    assert (project / ".tovik" / "atlas.sqlite").is_file()
    assert v.project_root == str(project)
    assert repr(v) == f"Vurav(project_root='{project}')"
    assert str(v) == repr(v)
    with pytest.raises(AttributeError):
        v.project_root = "/elsewhere"


def test_relative_root_stays_relative_while_db_path_is_absolute(native, project, monkeypatch):
    monkeypatch.chdir(project)
    v = native.Vurav(".")
    assert v.project_root == "."
    assert repr(v) == "Vurav(project_root='.')"
    db_path = v.health()["db_path"]
    assert os.path.isabs(db_path)
    assert db_path == os.path.join(os.path.realpath(project), ".tovik", "atlas.sqlite")


def test_repr_inserts_the_path_unescaped(native, make_project):
    root = make_project(name="it's a \"dir\"")
    v = native.Vurav(str(root))
    assert repr(v) == f"Vurav(project_root='{root}')"


def test_symlinked_root_is_followed(native, project, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(project, target_is_directory=True)
    v = native.Vurav(str(link))
    assert v.project_root == str(link)
    assert v.health()["db_path"] == os.path.join(os.path.realpath(project), ".tovik", "atlas.sqlite")


def test_configured_db_filename_is_used(native, make_project):
    root = make_project({"app.py": "x = 1\n", ".tovik/config.toml": '[atlas]\ndb_filename = "custom.db"\n'})
    v = native.Vurav(str(root))
    assert v.health()["db_path"] == os.path.join(os.path.realpath(root), ".tovik", "custom.db")
    assert (root / ".tovik" / "custom.db").is_file()


WIDE_CONFIGS = {
    # A number up to 2^128 - 1 where nothing reads it leaves the rest of the file in force.
    "huge_unread_integer": ('huge = 340282366920938463463374607431768211455\n[atlas]\ndb_filename = "custom.db"\n',
                            "custom.db", False),
    "largest_max_file_size": ('[atlas]\ndb_filename = "custom.db"\nmax_file_size = 18446744073709551615\n',
                              "custom.db", True),
    # Past those ranges the whole file gives way to the defaults.
    "max_file_size_past_64_bits": ('[atlas]\ndb_filename = "custom.db"\nmax_file_size = 18446744073709551616\n',
                                   "atlas.sqlite", False),
    "unread_integer_past_128_bits": (
        'huge = 340282366920938463463374607431768211456\n[atlas]\ndb_filename = "custom.db"\n', "atlas.sqlite", False),
}


@pytest.mark.parametrize("config, db_name, large_file_walked", WIDE_CONFIGS.values(), ids=list(WIDE_CONFIGS))
def test_config_integers_wider_than_64_bits(native, make_project, config, db_name, large_file_walked):
    root = make_project({"app.py": "marker = 1\n", "big.py": "marker = 2\n" + "#" * 1_000_000 + "\n",
                         ".tovik/config.toml": config})
    v = native.Vurav(str(root))
    assert v.health()["db_path"] == os.path.join(os.path.realpath(root), ".tovik", db_name)
    walked = sorted(h["file_path"] for h in v.grep_spans("marker"))
    assert walked == (["app.py", "big.py"] if large_file_walked else ["app.py"])


# ---------------------------------------------------------------------------------------------
# Constructor failures


def test_missing_project_raises_and_creates_nothing(native, tmp_path):
    missing = tmp_path / "does" / "not" / "exist"
    with pytest.raises(FileNotFoundError) as err:
        native.Vurav(str(missing))
    assert str(err.value) == f"Project not found: {missing}"
    assert err.value.args == (f"Project not found: {missing}",)
    assert not (tmp_path / "does").exists()


def test_path_with_nul_is_not_found(native, tmp_path):
    bad = f"{tmp_path}\0x"
    with pytest.raises(FileNotFoundError) as err:
        native.Vurav(bad)
    assert str(err.value) == f"Project not found: {bad}"


@pytest.mark.parametrize(
    "arg, type_name",
    [(5, "int"), (b"/tmp", "bytes"), (pathlib.Path("/tmp"), "PosixPath"), (None, "NoneType")],
    ids=["int", "bytes", "path_object", "none"],
)
def test_constructor_refuses_non_str(native, arg, type_name):
    with pytest.raises(TypeError) as err:
        native.Vurav(arg)
    assert str(err.value) == f"argument 'project_root': '{type_name}' object cannot be cast as 'str'"


def test_constructor_lone_surrogate_raises_encoding_error(native):
    with pytest.raises(UnicodeEncodeError):
        native.Vurav("/tmp/\udcff")


def test_tovik_that_is_a_file_fails_and_keeps_the_file(native, project):
    marker = project / ".tovik"
    marker.write_text("not a directory\n")
    with pytest.raises(RuntimeError) as err:
        native.Vurav(str(project))
    assert str(err.value).startswith("Database error: create_dir: Failed to create .tovik directory: ")
    assert marker.read_text() == "not a directory\n"


def test_db_path_that_is_a_directory_fails_and_keeps_it(native, project):
    db_dir = project / ".tovik" / "atlas.sqlite"
    db_dir.mkdir(parents=True)
    (db_dir / "keep.txt").write_text("keep")
    with pytest.raises(RuntimeError) as err:
        native.Vurav(str(project))
    assert str(err.value).startswith("Database error: ")
    assert (db_dir / "keep.txt").read_text() == "keep"


def test_corrupt_database_fails_and_is_left_untouched(native, project):
    db = project / ".tovik" / "atlas.sqlite"
    db.parent.mkdir()
    garbage = b"this is not a database" * 200
    db.write_bytes(garbage)
    with pytest.raises(RuntimeError) as err:
        native.Vurav(str(project))
    assert str(err.value).startswith("Database error: ")
    assert db.read_bytes() == garbage


# ---------------------------------------------------------------------------------------------
# count and health


def test_fresh_index_needs_a_scan(native, project):
    v = native.Vurav(str(project))
    assert v.count() == 0
    health = v.health()
    assert list(health) == ["artifact_count", "last_scan", "db_path", "status"]
    assert health["artifact_count"] == 0
    assert health["last_scan"] is None
    assert health["status"] == "needs_scan"


@pytest.mark.parametrize(
    "rows, completed_scan, status",
    [
        ([artifact_row("a"), artifact_row("b")], True, "healthy"),
        # The status follows the count alone: rows without a recorded scan are healthy...
        ([artifact_row("a")], False, "healthy"),
        # ...and a completed scan that found nothing still needs one.
        ([], True, "needs_scan"),
    ],
    ids=["rows_and_scan", "rows_without_scan", "scan_without_rows"],
)
def test_health_reflects_stored_rows(native, project, rows, completed_scan, status):
    v = native.Vurav(str(project))
    seed_index(project / ".tovik" / "atlas.sqlite", rows, completed_scan)
    assert v.count() == len(rows)
    health = v.health()
    assert health["artifact_count"] == len(rows)
    assert health["status"] == status
    if completed_scan:
        assert isinstance(health["last_scan"], int)
        with sqlite3.connect(project / ".tovik" / "atlas.sqlite") as db:
            (now,) = db.execute("SELECT CAST(strftime('%s','now') AS INTEGER)").fetchone()
        assert abs(now - health["last_scan"]) < 120
    else:
        assert health["last_scan"] is None


def test_engine_error_is_mapped_and_the_object_stays_usable(native, project):
    v = native.Vurav(str(project))
    db = project / ".tovik" / "atlas.sqlite"
    with sqlite3.connect(db) as other:
        other.execute("ALTER TABLE artifacts RENAME TO artifacts_away")
    with pytest.raises(RuntimeError) as err:
        v.count()
    assert str(err.value).startswith("Database error: ")
    assert "artifacts" in str(err.value)
    with pytest.raises(RuntimeError):
        v.health()
    with sqlite3.connect(db) as other:
        other.execute("ALTER TABLE artifacts_away RENAME TO artifacts")
    assert v.count() == 0
    assert v.health()["status"] == "needs_scan"


def test_docstrings_and_signatures(native):
    V = native.Vurav
    assert V.count.__doc__.splitlines()[0] == "Get the count of indexed artifacts."
    assert V.health.__doc__.splitlines()[0] == "Get health status of the Vurav index."
    assert V.project_root.__doc__.splitlines()[0] == "Get the project root path."


# The class's members in method-table order: text signature and docstring summary line (None: the
# text signature is the whole docstring).
METHOD_TABLE = [
    ("scan", "($self)", "Scan the project and index all Python files."),
    ("search", "($self, query, limit=None)", "Search for artifacts by symbol name."),
    ("search_by_feature", "($self, feature)", "Search for artifacts by feature name."),
    ("count", "($self)", "Get the count of indexed artifacts."),
    ("health", "($self)", "Get health status of the Vurav index."),
    ("glob_python_files", "($self, pattern, limit=None)", None),
    ("grep_spans", "($self, query, limit=None, path_glob=None)", None),
    ("read_span", "($self, file_path, line_start, line_end, max_bytes=None)", None),
    ("search_spans", "($self, query, limit=None)", None),
]


def test_method_table_order_signatures_and_docstrings(native):
    V = native.Vurav
    names = [name for name, _, _ in METHOD_TABLE]
    assert [name for name in vars(V) if name in names] == names
    for name, signature, summary in METHOD_TABLE:
        method = getattr(V, name)
        assert method.__text_signature__ == signature, name
        if summary is None:
            assert method.__doc__ is None, name
        else:
            assert method.__doc__.splitlines()[0] == summary, name


def test_binding_log_events(run_python, project):
    code = f"""
        import tovik_native
        tovik_native.init_logging("debug")
        v = tovik_native.Vurav({str(project)!r})
        v.scan()
        v.search("main", 5)
        """
    result = run_python(code, env={"TOVIK_LOG": None})
    assert result.returncode == 0, result.stderr
    plain = re.sub(r"\x1b\[[0-9;]*m", "", result.stderr)
    events = [line.split("Z", 1)[1].strip() for line in plain.splitlines() if " tovik_native: " in line]
    assert events == [
        f'INFO tovik_native: Vurav initialized project="{project}"',
        "INFO tovik_native: Scan complete artifacts=1 files=1",
        'DEBUG tovik_native: Search completed query="main" results=1',
    ]


# ---------------------------------------------------------------------------------------------
# scan and search

SCANNED = {
    "shop/cart.py": '''
        class Cart:
            """A cart."""

            async def add(self, item, qty=1):
                pass


        async def checkout(cart):
            pass


        def total(items):
            return sum(items)
        ''',
    "broken.py": "def oops(:\n",
}


def test_scan_result_form(native, make_project):
    root = make_project(SCANNED)
    v = native.Vurav(str(root))
    result = v.scan()
    assert list(result) == [
        "stats", "artifacts_found", "files_scanned", "files_parsed", "files_failed", "duration_ms", "failed_files"
    ]
    stats = result["stats"]
    assert list(stats) == [
        "files_scanned", "files_parsed", "files_failed", "files_skipped", "files_cached", "artifacts_found",
        "artifacts_by_kind",
    ]
    assert stats["artifacts_by_kind"] == {"class": 1, "method": 1, "async_function": 1, "function": 1}
    assert result["artifacts_found"] == stats["artifacts_found"] == 4
    assert result["files_scanned"] == stats["files_scanned"] == 2
    assert result["files_parsed"] == 1
    assert result["files_failed"] == 1
    assert isinstance(result["duration_ms"], int)
    [failed] = result["failed_files"]
    assert list(failed) == ["path", "error"]
    assert failed["path"].endswith("broken.py")
    assert isinstance(failed["error"], str) and failed["error"]
    assert v.count() == 4
    assert v.health()["status"] == "healthy"


def on_thread_with_stack(size, work):
    """Runs `work` on a new thread whose stack holds `size` bytes, whatever the process's stack limit
    (`ulimit -s`), and returns what it returns or raises what it raises."""
    outcome = {}

    def run():
        try:
            outcome["value"] = work()
        except BaseException as e:  # handed to the caller's thread
            outcome["error"] = e

    previous = threading.stack_size(size)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def test_every_failed_file_is_named_in_its_error(native, make_project):
    # A chain nested deeper than the walkers can follow on an 8 MiB stack, which `ast.parse` only
    # builds under a raised recursion limit, fails in the walkers rather than in `ast.parse`. The
    # scan runs on a thread with a stack of that size, so that a larger `ulimit -s` (or none) does
    # not let the walkers follow it.
    deep = "def f():\n    x = " + " + ".join(["g()"] * 30000) + "\n"
    root = make_project({"ok.py": "def fine():\n    pass\n", "broken.py": "def oops(:\n", "deep.py": deep})

    def scan():
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(200_000)
        try:
            return native.Vurav(str(root)).scan()
        finally:
            sys.setrecursionlimit(limit)

    result = on_thread_with_stack(8 << 20, scan)
    errors = {os.path.basename(f["path"]): f["error"] for f in result["failed_files"]}
    assert errors == {
        "broken.py": f"Syntax error in '{root / 'broken.py'}' at line 1: SyntaxError: invalid syntax (<unknown>, line 1)",
        "deep.py": f"Failed to parse Python file '{root / 'deep.py'}': "
        "RecursionError: maximum recursion depth exceeded while walking the syntax tree",
    }


def test_search_returns_artifact_dicts(native, make_project):
    root = make_project(SCANNED)
    v = native.Vurav(str(root))
    [hit] = v.search("checkout")
    assert hit == {
        "symbol_name": "checkout",
        "qualified_name": "shop.cart.checkout",
        "kind": "async_function",
        "file_path": "shop/cart.py",
        "module_path": "shop.cart",
        "line_start": 9,
        "line_end": 10,
        "signature": "checkout(cart)",
        "docstring": None,
        "feature": None,
        "hash": None,
        "http_method": None,
        "route_path": None,
        "router_prefix": None,
        "direct_dependencies": [],
        "dependency_chain": [],
        "security_dependencies": [],
        "tags": [],
    }
    assert list(hit)[0] == "symbol_name" and list(hit)[-1] == "tags"


AUTO_SCAN_OFF = '[atlas]\nauto_scan_on_first_search = false\n'


def test_search_converts_every_stored_field(native, make_project):
    root = make_project({"app/routes.py": "x = 1\n", ".tovik/config.toml": AUTO_SCAN_OFF})
    v = native.Vurav(str(root))
    row = artifact_row("Alias", module="app.routes", kind="type_alias", line=3)
    row.update(
        signature="",
        docstring="Doc text.",
        feature="routes",
        hash="abc123",
        http_method="GET",
        route_path="/items/{id}",
        router_prefix="/api",
        direct_dependencies='["get_db", "auth"]',
        dependency_chain='["get_db"]',
        security_dependencies='["auth"]',
        tags='["fastapi_route", "http_get"]',
    )
    seed_index(root / ".tovik" / "atlas.sqlite", [row])
    [hit] = v.search("Alias")
    assert hit == {
        "symbol_name": "Alias",
        "qualified_name": "app.routes.Alias",
        "kind": "type_alias",
        "file_path": "app/routes.py",
        "module_path": "app.routes",
        "line_start": 3,
        "line_end": 4,
        # A present but empty text stays a str.
        "signature": "",
        "docstring": "Doc text.",
        "feature": "routes",
        "hash": "abc123",
        "http_method": "GET",
        "route_path": "/items/{id}",
        "router_prefix": "/api",
        "direct_dependencies": ["get_db", "auth"],
        "dependency_chain": ["get_db"],
        "security_dependencies": ["auth"],
        "tags": ["fastapi_route", "http_get"],
    }


def test_search_file_path_with_invalid_utf8_gets_replacement_characters(native, tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "ok.py").write_text("pass\n")
    with open(os.path.join(os.fsencode(root), b"caf\xe9.py"), "w") as f:
        f.write("def brew():\n    pass\n")
    v = native.Vurav(str(root))
    [hit] = v.search("brew")
    assert hit["file_path"] == "caf\ufffd.py"


def test_search_limit(native, make_project):
    functions = "".join(f"def fn_{i:03}():\n    pass\n" for i in range(120))
    v = native.Vurav(str(make_project({"many.py": functions})))
    assert len(v.search("fn_")) == 100
    assert len(v.search("fn_", None)) == 100
    assert len(v.search("fn_", limit=7)) == 7
    assert len(v.search("fn_", True)) == 1
    assert v.search("fn_", 0) == []


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, TypeError, "Vurav.search() missing 1 required positional argument: 'query'"),
        ((5,), {}, TypeError, "argument 'query': 'int' object cannot be cast as 'str'"),
        (("q",), {"limit": -1}, OverflowError, None),
        (("q",), {"limit": 2**64}, OverflowError, None),
        (("q",), {"limit": "5"}, TypeError, "argument 'limit': 'str' object cannot be interpreted as an integer"),
        (("q",), {"limit": 1.5}, TypeError, "argument 'limit': 'float' object cannot be interpreted as an integer"),
        (("q", 1, 2), {}, TypeError, "Vurav.search() takes from 1 to 2 positional arguments but 3 were given"),
        (("q",), {"query": "r"}, TypeError, "Vurav.search() got multiple values for argument 'query'"),
        (("q",), {"max": 3}, TypeError, "Vurav.search() got an unexpected keyword argument 'max'"),
    ],
    ids=["missing_query", "int_query", "negative_limit", "limit_too_big", "str_limit", "float_limit",
         "too_many", "multiple_values", "unexpected_keyword"],
)
def test_search_argument_errors(native, project, args, kwargs, exc, message):
    v = native.Vurav(str(project))
    with pytest.raises(exc) as err:
        v.search(*args, **kwargs)
    assert type(err.value) is exc
    if message is not None:
        assert str(err.value) == message
    else:
        assert not str(err.value).startswith("argument ")
    assert v.count() == 0  # the failed call left the object usable
