"""Scanning a project and searching it from Python: what a scan stores for FastAPI handlers and
classes, the refresh that runs before each query, feature search and its argument handling."""

import os
import sqlite3
import time

import pytest

APP = {
    "app/deps.py": """
        from fastapi import Depends, HTTPException


        def get_db():
            return object()


        def get_user(db=Depends(get_db)):
            if db is None:
                raise HTTPException(status_code=401)
            return db
        """,
    "app/payments/routes.py": """
        from fastapi import APIRouter, Depends
        from app.deps import get_user

        router = APIRouter(prefix="/pay")


        @router.get("/me")
        async def me(user=Depends(get_user)):
            return user


        def refund():
            return 0
        """,
    "app/payments/services.py": """
        class Ledger:
            def record(self):
                return 1


        class Audit:
            def record(self):
                return 2
        """,
    "secrets/token.py": "def leaked_token():\n    return 1\n",
}


def symbols(hits):
    return [hit["qualified_name"] for hit in hits]


def test_first_search_indexes_the_project_and_later_searches_see_changes(native, make_project):
    root = make_project({"mod.py": "def alpha():\n    pass\n"})
    old = time.time() - 100
    os.utime(root / "mod.py", (old, old))
    v = native.Vurav(str(root))
    assert symbols(v.search("alpha")) == ["mod.alpha"]
    assert v.health()["last_scan"] is not None

    # A newer .py file makes the next query rescan before it answers.
    (root / "mod.py").write_text("def alpha():\n    pass\n\n\ndef beta():\n    pass\n")
    future = time.time() + 10
    os.utime(root / "mod.py", (future, future))
    assert symbols(v.search("beta")) == ["mod.beta"]
    assert symbols(v.search_by_feature("function")) == ["mod.alpha", "mod.beta"]


def test_scan_stores_fastapi_dependencies_auth_tags_and_class_qualified_methods(native, make_project):
    v = native.Vurav(str(make_project(APP)))
    result = v.scan()
    assert result["files_scanned"] == 3  # the file under secrets/ is refused before parsing
    assert result["stats"]["artifacts_by_kind"] == {"function": 3, "endpoint": 1, "class": 2, "method": 2}

    [me] = v.search("me", limit=1)
    assert me["qualified_name"] == "app.payments.routes.me"
    assert me["kind"] == "endpoint"
    assert me["http_method"] == "get"
    assert me["route_path"] == "/me"
    assert me["router_prefix"] == "/pay"
    assert me["feature"] == "payments"
    assert me["direct_dependencies"] == ["get_user"]
    assert me["dependency_chain"] == ["get_user", "get_db"]
    assert me["tags"][-3:] == ["auth_enforced", "auth_http_exception", "auth_enforced_by:get_user"]

    # Two methods of one name in one module are two artifacts, told apart by their classes.
    assert sorted(symbols(v.search("record"))) == [
        "app.payments.services.Audit.record",
        "app.payments.services.Ledger.record",
    ]
    assert v.search("leaked_token") == []


def test_search_by_feature_matches_feature_or_kind(native, make_project):
    v = native.Vurav(str(make_project(APP)))
    assert symbols(v.search_by_feature("payments")) == [
        "app.payments.routes.me",
        "app.payments.routes.refund",
        "app.payments.services.Ledger",
        "app.payments.services.Ledger.record",
        "app.payments.services.Audit",
        "app.payments.services.Audit.record",
    ]
    assert symbols(v.search_by_feature(feature="endpoint")) == ["app.payments.routes.me"]
    hit = v.search_by_feature("endpoint")[0]
    assert list(hit)[:3] == ["symbol_name", "qualified_name", "kind"] and list(hit)[-1] == "tags"
    assert v.search_by_feature("Payments") == []
    assert v.search_by_feature("") == []


def test_search_by_feature_hides_rows_of_denied_files(native, make_project):
    root = make_project({"app/billing/ok.py": "def charge():\n    pass\n"})
    v = native.Vurav(str(root))
    assert symbols(v.search_by_feature("billing")) == ["app.billing.ok.charge"]
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        db.execute(
            "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, feature, "
            "line_start, line_end) VALUES ('key', 'private.key', 'function', 'private/key.py', 'private', "
            "'billing', 1, 2)"
        )
    db.close()
    assert symbols(v.search_by_feature("billing")) == ["app.billing.ok.charge"]


def test_search_by_feature_engine_error_is_mapped(native, project):
    v = native.Vurav(str(project))
    v.scan()
    with sqlite3.connect(project / ".tovik" / "atlas.sqlite") as db:
        db.execute("ALTER TABLE artifacts RENAME TO artifacts_away")
    db.close()
    with pytest.raises(RuntimeError) as err:
        v.search_by_feature("app.py")
    assert str(err.value).startswith("Database error: count: ")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Vurav.search_by_feature() missing 1 required positional argument: 'feature'"),
        ((5,), {}, "argument 'feature': 'int' object cannot be cast as 'str'"),
        ((None,), {}, "argument 'feature': 'NoneType' object cannot be cast as 'str'"),
        (("a", "b"), {}, "Vurav.search_by_feature() takes 1 positional arguments but 2 were given"),
        ((), {"name": "a"}, "Vurav.search_by_feature() got an unexpected keyword argument 'name'"),
    ],
    ids=["missing", "int", "none", "too_many", "unexpected_keyword"],
)
def test_search_by_feature_argument_errors(native, project, args, kwargs, message):
    v = native.Vurav(str(project))
    with pytest.raises(TypeError) as err:
        v.search_by_feature(*args, **kwargs)
    assert str(err.value) == message
    assert v.health()["last_scan"] is None  # nothing ran


def test_search_by_feature_is_exclusive(native, project):
    v = native.Vurav(str(project))
    outcome = []

    class Limit:
        def __index__(self):
            try:
                v.search_by_feature("function")
                outcome.append("no error")
            except RuntimeError as exc:
                outcome.append(str(exc))
            return 5

    assert symbols(v.search("main", Limit())) == ["app.main"]
    assert outcome == ["Already borrowed"]
    assert symbols(v.search_by_feature("function")) == ["app.main"]


def test_search_by_feature_docstring(native):
    doc = native.Vurav.search_by_feature.__doc__
    assert doc.splitlines()[0] == "Search for artifacts by feature name."
    assert native.Vurav.search_by_feature.__text_signature__ == "($self, feature)"
