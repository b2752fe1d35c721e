"""How the FastAPI analyses find a dependency: by its bare name across the project, not through the
handler's imports. Each behaviour pinned here is a documented limit."""

import textwrap

import pytest

PROJECT = {
    "app/main.py": """
        from fastapi import FastAPI, Depends
        from app.deps import get_db
        from app.aliases import DbDep
        from app.public import get_user
        app = FastAPI()

        @app.get("/items")
        def list_items(db=Depends(get_db), other: DbDep = None):
            return db

        @app.get("/me")
        def me(user=Depends(get_user)):
            return user

        @app.get("/guarded", dependencies=[Depends(verify_auth)])
        def guarded():
            return 2
    """,
    # Sorts before app.deps and shares as many leading components with app.main.
    "app/db.py": """
        def get_db():
            return "not the imported one"
    """,
    "app/deps.py": """
        def get_db():
            return "the imported one"

        def get_cache():
            return {}
    """,
    "app/aliases.py": """
        from typing import Annotated
        from fastapi import Depends
        from app.deps import get_cache
        DbDep = Annotated[str, Depends(get_cache)]
    """,
    "app/public.py": """
        def get_user():
            return "anonymous"
    """,
    "app/admin.py": """
        from fastapi import Security
        def get_user(token=Security(oauth2_scheme)):
            return token
    """,
    "app/security.py": """
        def verify_auth():
            return True
    """,
}


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    import tovik_native

    root = tmp_path_factory.mktemp("names")
    for rel, text in PROJECT.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(textwrap.dedent(text))
    v = tovik_native.Vurav(str(root))
    v.scan()
    capsules = {path: v.fastapi_truth_capsule(method="GET", path=path) for path in ("/items", "/me", "/guarded")}
    wiring = {a["qualified_name"]: a for a in v.analyze_fastapi_scaling()["auth_wiring"]}
    del v
    return capsules, wiring


def dependency_symbols(capsule):
    return [item["span"]["symbol"] for item in capsule["groups"]["dependencies"]]


def test_documented_limit_capsule_names_a_dependency_by_name_not_by_import(answers):
    capsules, _ = answers
    # `from app.deps import get_db` is not followed, and the alias imported from app.aliases adds
    # neither a dependency nor an unresolved entry.
    assert dependency_symbols(capsules["/items"]) == ["app.db.get_db"]
    assert capsules["/items"]["unresolved"] == []
    assert dependency_symbols(capsules["/me"]) == ["app.admin.get_user"]


def test_documented_limit_route_decorator_dependencies_are_not_read(answers):
    capsules, wiring = answers
    assert dependency_symbols(capsules["/guarded"]) == []
    assert capsules["/guarded"]["unresolved"] == []
    assert wiring["app.main.guarded"]["security_dependencies"] == []


def test_documented_limit_auth_wiring_follows_every_definition_of_a_bare_name(answers):
    _, wiring = answers
    # `me` depends on app.public.get_user, which has no security; app.admin.get_user's counts.
    assert wiring["app.main.me"]["security_dependencies"] == ["oauth2_scheme"]
    assert wiring["app.main.me"]["has_oauth2_provider"] is True
