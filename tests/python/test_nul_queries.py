"""Queries, names and patterns that hold a NUL character are matched with their whole length: a
NUL matches only a NUL, so text after it still counts and a query is never cut short at it. File
paths cannot hold one and are refused by every call that opens one."""

import pytest


@pytest.fixture
def nul_project(make_project):
    return make_project(
        {
            "app/__init__.py": "",
            "app/users.py": "def get_user():\n    return 1\n\n\nclass AppUser:\n    pass\n",
            "app/routes.py": "from app.users import get_user\n\n\ndef handler():\n    return get_user()\n",
        }
    )


# Each method with a text that finds something in the project; the same text with a NUL inside,
# before or after it, or a NUL alone, must find nothing.
METHODS = [
    ("search", lambda v, q: v.search(q), "user"),
    ("search_spans", lambda v, q: v.search_spans(q), "user"),
    ("grep_spans", lambda v, q: v.grep_spans(q), "user"),
    ("search_by_feature", lambda v, q: v.search_by_feature(q), "function"),
    ("glob_python_files", lambda v, q: v.glob_python_files(q), "app/*.py"),
    ("grep_spans path_glob", lambda v, q: v.grep_spans("user", path_glob=q), "app/*.py"),
    ("get_dependents", lambda v, q: v.get_dependents(q), "app/users.py"),
    ("get_dependencies", lambda v, q: v.get_dependencies(q), "app/routes.py"),
    ("analyze_function_impact", lambda v, q: v.analyze_function_impact(q)["affected_items"], "get_user"),
    ("analyze_file_impact", lambda v, q: v.analyze_file_impact(q)["affected_items"], "app/users.py"),
]


@pytest.mark.parametrize("call, text", [m[1:] for m in METHODS], ids=[m[0] for m in METHODS])
def test_a_nul_matches_only_a_nul(native, nul_project, call, text):
    v = native.Vurav(str(nul_project))
    v.scan()
    assert call(v, text) != []
    for query in (text + "\x00NOTHERE", "\x00" + text, "\x00anything", "\x00", text[:2] + "\x00" + text[2:]):
        assert call(v, query) == [], repr(query)


def test_grep_finds_a_nul_that_is_in_the_file(native, make_project):
    root = make_project({"plain.py": "label = 'user'\n"})
    (root / "raw.py").write_bytes(b"a = 1\ntoken = 'user\x00NUL'\n")
    v = native.Vurav(str(root))
    assert sorted((h["file_path"], h["line_start"]) for h in v.grep_spans("user")) == [("plain.py", 1), ("raw.py", 2)]
    assert [(h["file_path"], h["line_start"]) for h in v.grep_spans("user\x00NUL")] == [("raw.py", 2)]
    assert v.grep_spans("user\x00OTHER") == []
    spans = v.search_spans("user\x00NUL")
    assert [(h["file_path"], h["line_start"], h["evidence_type"]) for h in spans] == [("raw.py", 2, "grep")]
    assert spans[0]["snippet"] == "a = 1\ntoken = 'user\x00NUL'\n"


# Every call that opens a path, each given a path whose part before the NUL names what it reads:
# a call that let the system cut the path short there would read it (or, for a Firewall, a
# policy file of another folder) instead of refusing the path. A missing project root is
# FileNotFoundError, the others the I/O error of the NUL itself.
NUL_TEXT = "file name contained an unexpected NUL byte"
PATH_CALLS = [
    ("Vurav", lambda native, v, root, path: native.Vurav(path(root)), r"^Project not found: "),
    ("read_span", lambda native, v, root, path: v.read_span(path("app/users.py"), 1, 1), f"^I/O error: {NUL_TEXT}$"),
    ("compute_file_hash", lambda native, v, root, path: native.compute_file_hash(path(f"{root}/app/users.py")),
     NUL_TEXT),
    ("Firewall", lambda native, v, root, path: native.Firewall(path(root)), f"^I/O error: {NUL_TEXT}$"),
    ("Firewall.analyze_file",
     lambda native, v, root, path: native.Firewall(str(root)).analyze_file(path(f"{root}/app/users.py")),
     f"^I/O error: {NUL_TEXT}$"),
]
NUL_FORMS = [lambda p: p + "\x00", lambda p: p + "\x00/app/routes.py", lambda p: p[:-1] + "\x00" + p[-1:]]


@pytest.mark.parametrize("call, message", [c[1:] for c in PATH_CALLS], ids=[c[0] for c in PATH_CALLS])
def test_a_path_with_a_nul_is_refused(native, nul_project, call, message):
    (nul_project / ".tovik").mkdir(exist_ok=True)
    (nul_project / ".tovik" / "firewall.yaml").write_text("allowed_packages: [requests]\n")
    v = native.Vurav(str(nul_project))
    for form in NUL_FORMS:
        with pytest.raises(OSError, match=message):
            call(native, v, nul_project, lambda text: form(str(text)))
    assert call(native, v, nul_project, str) is not None
