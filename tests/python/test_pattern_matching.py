"""How the patterns a caller passes are matched: a search query through SQL LIKE (`%` and `_` are
wildcards, ASCII letters match in either case), a glob's `*` across folders, and a request path for
an endpoint with its outer slashes left out."""

import pytest

SEARCHED = {"m.py": "def create_user():\n    pass\n\n\ndef createXuser():\n    pass\n\n\n"
                    "def caf\u00e9():\n    pass\n"}


@pytest.mark.parametrize("query, found", [
    ("create_user", ["m.createXuser", "m.create_user"]),
    ("CREATE%USER", ["m.createXuser", "m.create_user"]),
    ("create\\_user", []),
    ("CAF\u00c9", []),
    ("CAF\u00e9", ["m.caf\u00e9"]),
])
def test_search_query_is_a_like_pattern(native, make_project, query, found):
    v = native.Vurav(str(make_project(SEARCHED)))
    assert sorted(a["qualified_name"] for a in v.search(query)) == found


def test_glob_star_also_matches_slashes(native, make_project):
    files = {rel: "x = 1\n" for rel in ("pip/a.py", "pip/sub/b.py", "pip/sub/deep/c.py", "top.py")}
    v = native.Vurav(str(make_project(files)))
    below_pip = ["pip/a.py", "pip/sub/b.py", "pip/sub/deep/c.py"]
    assert sorted(v.glob_python_files("pip/*.py", 100)) == below_pip
    assert sorted(h["file_path"] for h in v.grep_spans("x", 100, "pip/*.py")) == below_pip


ROUTES = {"main.py": """
    from fastapi import FastAPI

    app = FastAPI()


    @app.get("/{name}")
    def by_name(name: str):
        return name


    @app.get("/raw/{rest:path}")
    def raw(rest: str):
        return rest
    """}


@pytest.mark.parametrize("path, handler", [
    ("/raw/", "main.by_name"),  # asked as /raw: /{name} scores above /raw/{rest:path}
    ("raw", "main.by_name"),
    ("/raw/x", "main.raw"),
    ("/raw/x/", "main.raw"),
])
def test_outer_slashes_of_a_request_path_count_for_nothing(native, make_project, path, handler):
    v = native.Vurav(str(make_project(ROUTES)))
    assert v.fastapi_truth_capsule(method="GET", path=path)["endpoint"]["handler_qualified_name"] == handler
