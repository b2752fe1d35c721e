"""What a user meets at the edges of the file methods: the access check's case-sensitive patterns,
links that lead out of the project, the paths each method takes and gives, case in the grep, and
the ordinary misses that leave the object working."""

import os
import re

import pytest

DENIED = "Database error: Vurav unavailable: Access to '{}' is denied by security configuration (recoverable: false)"

# (path, indexed and readable): the default patterns, folder names and extensions in their own case
# only.
ACCESS_CASES = [
    ("password_reset.py", False),
    ("PASSWORD_UP.py", True),
    ("secrets/a.py", False),
    ("Secrets/a.py", True),
    ("private/b.py", False),
    ("Private/b.py", True),
    ("cert.pem", False),
    ("cert.PEM", True),
]


def test_documented_limit_access_check_matches_case_sensitively(native, make_project):
    root = make_project({path: "def f():\n    pass\n" for path, _ in ACCESS_CASES})
    v = native.Vurav(str(root))
    v.scan()
    indexed = {a["file_path"] for a in v.search("f", limit=100)}
    assert indexed == {path for path, readable in ACCESS_CASES if readable and path.endswith(".py")}
    for path, readable in ACCESS_CASES:
        if readable:
            assert v.read_span(path, 1, 1) == "def f():\n", path
        else:
            with pytest.raises(RuntimeError) as err:
                v.read_span(path, 1, 1)
            assert str(err.value) == DENIED.format(os.path.join(os.path.realpath(root), path)), path


def test_links_out_of_the_project_are_left_out_of_every_answer(native, make_project, tmp_path):
    root = make_project({"a.py": "X = 1\n"})
    outside = tmp_path / "outside.py"
    outside.write_text("def outside():\n    pass\n")
    (root / "out_link.py").symlink_to(outside)
    (root / "out_dangling.py").symlink_to(tmp_path / "gone.py")
    (root / "in_dangling.py").symlink_to("nowhere.py")
    (root / "in_link.py").symlink_to("a.py")
    v = native.Vurav(str(root))
    v.scan()
    assert sorted(v.glob_python_files("*", limit=100)) == ["a.py", "in_dangling.py", "in_link.py"]
    assert v.search("outside") == [] and v.grep_spans("def", limit=100) == []
    for name in ("out_link.py", "out_dangling.py"):
        with pytest.raises(RuntimeError) as err:
            v.read_span(name, 1, 1)
        assert str(err.value) == DENIED.format(os.path.join(os.path.realpath(root), name))


def test_paths_relative_to_the_project_to_the_process_and_absolute(native, make_project, monkeypatch):
    root = make_project({"a.py": "import c\n", "c.py": "X = 1\n", "broken.py": "def (:\n"})
    v = native.Vurav(str(root))
    assert [f["path"] for f in v.scan()["failed_files"]] == [str(root / "broken.py")]
    assert v.get_dependents("c.py") == ["a.py"]
    assert v.get_dependents(str(root / "c.py")) == [] and v.glob_python_files(str(root / "c.py")) == []
    assert v.read_span(str(root / "c.py"), 1, 1) == v.read_span("c.py", 1, 1) == "X = 1\n"
    firewall = native.Firewall(str(root))
    monkeypatch.chdir(root.parent)
    with pytest.raises(RuntimeError, match="No such file or directory"):
        firewall.analyze_file("a.py")
    assert firewall.analyze_file(os.path.join(root.name, "a.py"))["imports_found"] == 1


def test_grep_matches_case_sensitively_while_search_folds_ascii_case(native, make_project):
    v = native.Vurav(str(make_project({"g.py": "def Hello():\n    return 'HELLO'\n"})))
    v.scan()
    assert v.grep_spans("hello") == [] and [h["line_start"] for h in v.grep_spans("HELLO")] == [2]
    assert [a["qualified_name"] for a in v.search("hello")] == ["g.Hello"]
    spans = [(h["line_start"], h["evidence_type"]) for h in v.search_spans("hello")]
    assert spans == [(1, "artifact")]


def test_ordinary_misses_say_database_error_and_leave_the_object_working(native, make_project):
    root = make_project({
        "app.py": "from fastapi import FastAPI\napp = FastAPI()\n@app.get('/a')\ndef a():\n    return 1\n",
        ".env": "TOKEN=x\n",
    })
    v = native.Vurav(str(root))
    v.scan()
    misses = [
        lambda: v.read_span(".env", 1, 1),
        lambda: v.fastapi_truth_capsule(method="GET", path="/nowhere"),
        lambda: v.fastapi_truth_capsule(handler_qualified_name="app.nothing"),
    ]
    for miss in misses:
        with pytest.raises(RuntimeError) as err:
            miss()
        assert re.fullmatch(r"Database error: Vurav unavailable: .+ \(recoverable: false\)", str(err.value))
        assert [a["qualified_name"] for a in v.search("a")] == ["app.a"]
        assert v.fastapi_truth_capsule(method="GET", path="/a")["endpoint"]["handler_qualified_name"] == "app.a"
