"""The graph analyses from Python: import dependents, dependencies and cycles, function and file
impact, duplicates and architectural patterns, on scanned fixture projects and on indexes seeded
row by row; their dict shapes, their answers to unknown names and wrong argument types, and the
pattern store's tolerant reading."""

import sqlite3

import pytest

from conftest import artifact_row, seed_index

PROJECT = {
    "app/__init__.py": "",
    "app/models.py": """
        from app import services


        class User:
            pass
        """,
    "app/services.py": """
        from app.models import User


        class UserService:
            def create_user(self):
                return self.get_user()

            def get_user(self):
                return helper()

            def list_users(self):
                return []


        def helper():
            return User()
        """,
    "app/api.py": """
        from fastapi import FastAPI
        from app.services import UserService

        app = FastAPI()


        @app.get("/users")
        def list_route():
            return UserService().list_users()
        """,
    "tests/test_services.py": """
        from app.services import UserService


        def test_create():
            UserService().create_user()
        """,
}


@pytest.fixture
def scanned(native, make_project):
    root = make_project(PROJECT)
    atlas = native.Vurav(str(root))
    atlas.scan()
    return atlas


def db_path(atlas):
    return atlas.health()["db_path"]


def seed_rows(atlas, calls=(), imports=(), artifacts=()):
    """Stores call edges (caller, callee, caller_file), import edges (source, target) and artifact
    rows straight into the index."""
    seed_index(db_path(atlas), artifacts)
    with sqlite3.connect(db_path(atlas)) as db:
        for line, (caller, callee, file) in enumerate(calls, start=1):
            db.execute(
                "INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, "
                "call_type) VALUES (?, ?, ?, ?, 'direct')",
                (caller, callee, file, line),
            )
        for line, (source, target) in enumerate(imports, start=1):
            db.execute(
                "INSERT INTO imports (source_file, target_file, import_name, import_type, line_number, "
                "is_wildcard) VALUES (?, ?, ?, 'module', ?, 0)",
                (source, target, target.removesuffix(".py").replace("/", "."), line),
            )
    db.close()


@pytest.fixture
def index(native, project):
    return native.Vurav(str(project))


# ---------------------------------------------------------------------------------------------
# A scanned project


def test_scanned_project_answers_the_import_questions(scanned):
    # The search starts at app/api.py (first in index order) and reaches services before models.
    assert scanned.detect_cycles() == [["app/services.py", "app/models.py"]]
    assert scanned.get_dependents("app/models.py") == ["app/services.py", "app/api.py", "tests/test_services.py"]
    assert scanned.get_dependencies("tests/test_services.py") == ["app/services.py", "app/models.py"]
    assert scanned.get_dependents("./app/models.py") == []
    report = scanned.analyze_file_impact("app/services.py")
    assert report["risk_level"] == "medium"
    assert report["summary"] == (
        "Change to 'app/services.py' affects: 3 direct importer(s), 1 test file(s) [Risk: medium]"
    )


def stored_import_pairs(atlas):
    with sqlite3.connect(db_path(atlas)) as db:
        pairs = sorted(db.execute("SELECT source_file, target_file FROM imports"))
    db.close()
    return pairs


def test_a_flat_project_keeps_its_edges(scanned):
    assert stored_import_pairs(scanned) == [
        ("app/api.py", "app/services.py"),
        ("app/api.py", "fastapi/FastAPI.py"),
        ("app/models.py", "app/services.py"),
        ("app/services.py", "app/models.py"),
        ("tests/test_services.py", "app/services.py"),
    ]


SRC_LAYOUT = {
    "src/shop/__init__.py": "",
    "src/shop/orders.py": """
        from shop.customers import Customer


        class Order:
            customer: Customer
        """,
    "src/shop/customers.py": """
        import shop.orders


        class Customer:
            orders: list
        """,
    "src/shop/api.py": """
        from shop import orders
        from shop.orders import Order
        """,
    "tests/test_orders.py": """
        from shop.orders import Order
        """,
}


def test_a_src_layout_imports_its_package_by_name(native, make_project):
    atlas = native.Vurav(str(make_project(SRC_LAYOUT)))
    atlas.scan()
    assert [sorted(cycle) for cycle in atlas.detect_cycles()] == [["src/shop/customers.py", "src/shop/orders.py"]]
    # customers.py is imported back by orders.py itself, which is never among its own dependents.
    assert sorted(atlas.get_dependents("src/shop/orders.py")) == [
        "src/shop/api.py", "src/shop/customers.py", "tests/test_orders.py"]
    assert sorted(atlas.get_dependencies("src/shop/api.py")) == [
        "src/shop/customers.py", "src/shop/orders.py"]
    report = atlas.analyze_file_impact("src/shop/customers.py")
    assert (report["direct_importers"], report["transitive_importers"], report["test_files"]) == (1, 2, 1)
    assert report["risk_level"] == "medium"
    # Qualified names keep the module path from the root.
    assert [a["qualified_name"] for a in atlas.search("Order", 5)][:1] == ["src.shop.orders.Order"]


def test_a_src_folder_that_is_a_package_keeps_the_standard_library_apart(native, make_project):
    # With src/__init__.py the project imports src.logging; a bare `import logging` is the standard library's.
    atlas = native.Vurav(str(make_project({
        "src/__init__.py": "",
        "src/logging.py": "import logging\n\nlog = logging.getLogger(__name__)\n",
        "src/jobs.py": "import logging\nfrom src.logging import log\n",
        "main.py": "import logging\nimport src.jobs\n",
    })))
    atlas.scan()
    assert atlas.detect_cycles() == []
    assert sorted(atlas.get_dependents("src/logging.py")) == ["main.py", "src/jobs.py"]
    assert atlas.analyze_file_impact("src/logging.py")["direct_importers"] == 1
    assert sorted(atlas.get_dependencies("main.py")) == ["logging.py", "src/jobs.py", "src/logging.py"]


def test_a_name_from_a_package_points_at_its_init(native, make_project):
    atlas = native.Vurav(str(make_project({
        "pkg/__init__.py": "class Name:\n    pass\n",
        "pkg/sub.py": "X = 1\n",
        "main.py": "from pkg import Name, sub\nimport pkg\nimport pkg.sub\n",
    })))
    atlas.scan()
    assert stored_import_pairs(atlas) == [
        ("main.py", "pkg/__init__.py"),
        ("main.py", "pkg/__init__.py"),
        ("main.py", "pkg/sub.py"),
        ("main.py", "pkg/sub.py"),
    ]
    assert atlas.get_dependents("pkg/__init__.py") == ["main.py"]


def test_scanned_project_has_patterns_and_no_duplicates(scanned):
    # The scan stores signatures without annotations, so no pair of definitions qualifies.
    assert scanned.find_duplicates() == []
    found = scanned.detect_patterns()
    assert [(p["pattern_type"], p["name"], p["confidence"]) for p in found] == [
        ("crud", "UserService", 0.75),
        ("service_layer", "UserService", 1.0),
    ]
    assert found[0]["indicators"] == ["create", "get", "list"]
    assert scanned.get_patterns() == [found[1], found[0]]


def test_scanned_project_impact_reaches_the_endpoint(scanned):
    report = scanned.analyze_function_impact("self.get_user")
    assert [(i["qualified_name"], i["impact_type"], i["distance"]) for i in report["affected_items"]] == [
        ("app.services.UserService.create_user", "direct_caller", 1),
    ]


# ---------------------------------------------------------------------------------------------
# Impact on a seeded index


def test_function_impact_dict(index):
    seed_rows(
        index,
        calls=[
            ("a.a_main", "b.b_helper", "a.py"),
            ("api.show", "b.b_helper", "api.py"),
            ("b.b_helper", "svc.target", "b.py"),
            ("tests.test_b.test_it", "svc.target", "tests/test_b.py"),
        ],
        artifacts=[artifact_row("show", module="api", kind="endpoint")],
    )
    report = index.analyze_function_impact("svc.target")
    assert list(report) == ["target", "risk_level", "direct_callers", "transitive_callers", "test_files",
                            "api_endpoints", "summary", "affected_items"]
    assert report["risk_level"] == "critical"
    assert report["summary"] == (
        "Change to 'svc.target' affects: 2 direct caller(s), 2 transitive caller(s), 1 test file(s), "
        "1 API endpoint(s) [Risk: critical]"
    )
    assert report["affected_items"] == [
        # A caller is reported in the file of its own calls, not in that of whoever calls it first.
        {"qualified_name": "b.b_helper", "file_path": "b.py", "impact_type": "direct_caller", "distance": 1,
         "line_number": None},
        {"qualified_name": "tests.test_b.test_it", "file_path": "tests/test_b.py", "impact_type": "direct_caller",
         "distance": 1, "line_number": None},
        {"qualified_name": "a.a_main", "file_path": "a.py", "impact_type": "transitive_caller", "distance": 2,
         "line_number": None},
        {"qualified_name": "api.show", "file_path": "api.py", "impact_type": "transitive_caller",
         "distance": 2, "line_number": None},
        {"qualified_name": "api.show", "file_path": "api.py", "impact_type": "api_exposure", "distance": 0,
         "line_number": None},
    ]
    assert list(report["affected_items"][0]) == ["qualified_name", "file_path", "impact_type", "distance",
                                                 "line_number"]


def test_file_impact_dict(index):
    seed_rows(index, imports=[("app/a.py", "app/x.py"), ("app/b.py", "app/a.py"), ("test_x.py", "app/x.py")])
    report = index.analyze_file_impact("app/x.py")
    assert report == {
        "target": "app/x.py",
        "risk_level": "medium",
        "direct_importers": 2,
        "transitive_importers": 1,
        "test_files": 1,
        "summary": "Change to 'app/x.py' affects: 2 direct importer(s), 1 transitive importer(s), "
                   "1 test file(s) [Risk: medium]",
        "affected_items": [
            {"qualified_name": "app/a.py", "file_path": "app/a.py", "impact_type": "direct_importer", "distance": 1},
            {"qualified_name": "test_x.py", "file_path": "test_x.py", "impact_type": "direct_importer",
             "distance": 1},
            {"qualified_name": "app/b.py", "file_path": "app/b.py", "impact_type": "transitive_importer",
             "distance": 2},
        ],
    }
    assert list(report) == ["target", "risk_level", "direct_importers", "transitive_importers", "test_files",
                            "summary", "affected_items"]


@pytest.mark.parametrize(
    "method, argument, expected",
    [
        ("analyze_function_impact", "x.y", {
            "target": "x.y", "risk_level": "none", "direct_callers": 0, "transitive_callers": 0, "test_files": 0,
            "api_endpoints": 0, "summary": "Change to 'x.y' has no detected impact (none)", "affected_items": []}),
        ("analyze_file_impact", "nowhere.py", {
            "target": "nowhere.py", "risk_level": "none", "direct_importers": 0, "transitive_importers": 0,
            "test_files": 0, "summary": "Change to 'nowhere.py' has no detected impact (none)",
            "affected_items": []}),
        ("get_dependents", "nowhere.py", []),
        ("get_dependencies", "nowhere.py", []),
    ],
)
def test_unknown_names_on_a_never_scanned_index(index, method, argument, expected):
    assert getattr(index, method)(argument) == expected


def test_empty_index_answers(index):
    assert index.detect_cycles() == []
    assert index.find_duplicates() == []
    assert index.detect_patterns() == []
    assert index.get_patterns() == []


@pytest.mark.parametrize(
    "method",
    ["analyze_function_impact", "analyze_file_impact", "get_dependents", "get_dependencies"],
)
def test_argument_errors(index, method):
    param = "qualified_name" if method == "analyze_function_impact" else "file_path"
    with pytest.raises(TypeError, match=rf"^argument '{param}': 'int' object cannot be cast as 'str'$"):
        getattr(index, method)(5)
    with pytest.raises(TypeError, match=rf"^Vurav\.{method}\(\) missing 1 required positional argument: '{param}'$"):
        getattr(index, method)()
    with pytest.raises(TypeError, match=rf"^Vurav\.{method}\(\) got an unexpected keyword argument 'path'$"):
        getattr(index, method)(path="a.py")
    assert getattr(index, method)(**{param: "a.py"}) is not None


@pytest.mark.parametrize("method", ["detect_cycles", "detect_patterns", "get_patterns", "find_duplicates"])
def test_methods_without_arguments_refuse_one(index, method):
    with pytest.raises(TypeError):
        getattr(index, method)("extra")


def test_text_signatures_and_summaries(native):
    expected = {
        "detect_patterns": ("($self)", "Detect architectural patterns in the codebase."),
        "get_patterns": ("($self)", "Get all detected patterns from the database."),
        "analyze_function_impact": ("($self, qualified_name)", "Analyze the impact of changing a function."),
        "analyze_file_impact": ("($self, file_path)", "Analyze the impact of changing a file."),
        "get_dependents": ("($self, file_path)", "Get all files that depend on a given file."),
        "get_dependencies": ("($self, file_path)", "Get all files that a given file depends on."),
        "find_duplicates": ("($self)", "Find duplicate or similar code."),
        "detect_cycles": ("($self)", "Detect circular dependencies in the import graph."),
    }
    for name, (signature, summary) in expected.items():
        method = getattr(native.Vurav, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.splitlines()[0] == summary, name


def test_analyses_take_a_shared_borrow(native, make_project):
    """While an exclusive call (here a scan, paused inside the parser by a trace hook) holds the
    object, a graph analysis on it fails with "Already mutably borrowed"."""
    import sys

    root = make_project({"m.py": "def f():\n    pass\n"})
    atlas = native.Vurav(str(root))
    seen = []

    def tracer(frame, event, arg):
        if event == "call" and not seen and frame.f_code.co_name == "parse":
            try:
                atlas.detect_cycles()
            except RuntimeError as error:
                seen.append(str(error))
        return None

    sys.setprofile(tracer)
    try:
        atlas.scan()
    finally:
        sys.setprofile(None)
    assert seen == ["Already mutably borrowed"]


# ---------------------------------------------------------------------------------------------
# Cycles and duplicates on a seeded index


def test_cycles_come_in_one_order(index):
    seed_rows(index, imports=[("a.py", "b.py"), ("b.py", "a.py"), ("b.py", "c.py"), ("c.py", "b.py"),
                              ("self.py", "self.py")])
    expected = [["a.py", "b.py"], ["b.py", "c.py"], ["self.py"]]
    assert index.detect_cycles() == expected
    assert index.detect_cycles() == expected


def test_duplicate_dict(index):
    rows = []
    for module, name in (("app.users", "get_user"), ("app.orders", "get_order")):
        row = artifact_row(name, module=module)
        row["signature"] = "(a: int, b: str) -> bool"
        rows.append(row)
    seed_rows(index, artifacts=rows)
    found = index.find_duplicates()
    assert found == [{
        "artifact_a": "app.orders.get_order",
        "artifact_b": "app.users.get_user",
        "file_a": "app/orders.py",
        "file_b": "app/users.py",
        "lines_a": (1, 2),
        "lines_b": (1, 2),
        "similarity": 0.95,
        "match_type": "similar_signature",
        "suggestion": "Consider creating a generic function to replace 'get_order' and 'get_user'",
    }]
    assert list(found[0]) == ["artifact_a", "artifact_b", "file_a", "file_b", "lines_a", "lines_b", "similarity",
                              "match_type", "suggestion"]


# ---------------------------------------------------------------------------------------------
# Patterns


def class_rows(module, name, methods):
    """Artifact rows of the class `module.name` and its methods."""
    rows = [artifact_row(name, module=module, kind="class")]
    for line, method in enumerate(methods, start=2):
        row = artifact_row(method, module=f"{module}.{name}", kind="method", line=line)
        row["file_path"] = rows[0]["file_path"]
        rows.append(row)
    return rows


def store_pattern_rows(atlas, rows):
    with sqlite3.connect(db_path(atlas)) as db:
        db.execute("DELETE FROM patterns")
        for row in rows:
            db.execute(
                "INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, "
                "explanation) VALUES (?, ?, ?, ?, ?, ?, ?)",
                row,
            )
    db.close()


def test_pattern_dicts_and_their_store(index):
    seed_rows(index, artifacts=class_rows("app.store", "UserStore", ["save", "find_all"]))
    found = index.detect_patterns()
    assert found == [{
        "pattern_type": "repository",
        "name": "UserStore",
        "file_path": "app/store.py",
        "confidence": 0.4 + (2 / 7) * 0.6,
        "artifacts": [],
        "indicators": [],
        "explanation": "Class 'UserStore' follows Repository pattern (data access abstraction)",
    }]
    assert list(found[0]) == ["pattern_type", "name", "file_path", "confidence", "artifacts", "indicators",
                              "explanation"]
    with sqlite3.connect(db_path(index)) as db:
        assert db.execute("SELECT artifacts, indicators FROM patterns").fetchall() == [("[]", "[]")]
    db.close()
    assert index.get_patterns() == found


def test_stored_patterns_read_back_tolerantly(index):
    store_pattern_rows(index, [
        ("Service", "b", "f.py", 1.5, '["x"]', "none", None),
        ("unknown", "a", "f.py", -0.2, "[1, 2]", '["i"]', "e"),
        ("SERVICE_LAYER", "c", "f.py", 0.5, "[]", "[]", "e"),
    ])
    assert [(p["pattern_type"], p["name"], p["confidence"], p["artifacts"], p["indicators"], p["explanation"])
            for p in index.get_patterns()] == [
        ("service_layer", "b", 1.0, ["x"], [], ""),
        ("service_layer", "c", 0.5, [], [], "e"),
        ("crud", "a", 0.0, [], ["i"], "e"),
    ]


def test_a_stored_row_of_the_wrong_kind_fails_the_load(index):
    store_pattern_rows(index, [("crud", "a", "f.py", "high", "[]", "[]", "e")])
    with pytest.raises(RuntimeError, match=r"^Database error: read_row: column 3 \(confidence\): expected REAL or "
                                           r"INTEGER, found TEXT$"):
        index.get_patterns()


def test_detection_without_artifacts_keeps_the_stored_patterns(index):
    store_pattern_rows(index, [("factory", "Kept", "k.py", 0.5, "[]", "[]", "e")])
    assert index.detect_patterns() == []
    assert [p["name"] for p in index.get_patterns()] == ["Kept"]


def test_a_failed_store_keeps_the_previous_patterns(index):
    seed_rows(index, artifacts=class_rows("app.make", "Maker", ["make_a", "new_b"]))
    store_pattern_rows(index, [("singleton", "Kept", "k.py", 0.7, "[]", "[]", "e")])
    with sqlite3.connect(db_path(index)) as db:
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON patterns WHEN NEW.name = 'Maker' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END")
    db.close()
    with pytest.raises(RuntimeError, match=r"^Database error: insert_pattern: refused$"):
        index.detect_patterns()
    assert [p["name"] for p in index.get_patterns()] == ["Kept"]
