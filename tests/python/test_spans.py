"""Vurav.grep_spans, search_spans, read_span and glob_python_files: defaults, the span dicts,
and how failures reach Python."""

import os
import re
import struct
import time

import pytest

SPAN_KEYS = ["evidence_type", "file_path", "kind", "line_end", "line_start", "score", "snippet"]


@pytest.fixture
def spans_project(make_project):
    return make_project(
        {
            "app/__init__.py": "",
            "app/users.py": "def get_user(uid):\n    return uid\n\n\nclass UserStore:\n    pass\n",
            "app/routes.py": "import app.users\n\ndef handler():\n    return app.users.get_user(1)\n",
            "README.md": "# notes\nget_user is documented here\n",
            ".env": "TOKEN=1\n",
        }
    )


def real(path):
    return os.path.realpath(path)


# ---------------------------------------------------------------------------------------------
# grep_spans


def test_grep_spans_returns_sorted_span_dicts(native, spans_project):
    v = native.Vurav(str(spans_project))
    hits = v.grep_spans("get_user")
    assert sorted((h["file_path"], h["line_start"]) for h in hits) == [("app/routes.py", 4), ("app/users.py", 1)]
    for hit in hits:
        assert list(hit) == SPAN_KEYS
        assert hit["evidence_type"] == "grep"
        assert hit["kind"] is None and hit["snippet"] is None
        assert hit["score"] == 0.0 and isinstance(hit["score"], float)
        assert hit["line_end"] == hit["line_start"]


def test_span_dicts_are_separate_objects_with_their_own_values(native, make_project):
    root = make_project({"a.py": "x = 1\nx = 2\n", "b/c.py": "x = 3\n", "d.py": "x = 4\nx = 5\n"})
    v = native.Vurav(str(root))
    hits = v.grep_spans("x =")
    assert sorted((h["file_path"], h["line_start"]) for h in hits) == [
        ("a.py", 1), ("a.py", 2), ("b/c.py", 1), ("d.py", 1), ("d.py", 2)]
    hits[0]["kind"] = "changed"
    hits[0]["file_path"] = "changed"
    assert all(h["kind"] is None and h["file_path"] != "changed" for h in hits[1:])
    again = v.grep_spans("x =")
    assert again[0]["kind"] is None and [list(h) for h in again] == [SPAN_KEYS] * 5


def test_grep_spans_defaults_and_argument_forms(native, make_project):
    root = make_project({"many.py": "".join(f"hit_{i} = {i}\n" for i in range(15))})
    v = native.Vurav(str(root))
    assert len(v.grep_spans("hit_")) == 10
    assert len(v.grep_spans("hit_", None, None)) == 10
    assert [h["line_start"] for h in v.grep_spans(query="hit_", limit=3, path_glob="*.py")] == [1, 2, 3]
    assert v.grep_spans("hit_", path_glob="other/*") == []
    for query, limit in [("", 10), ("   ", 10), ("hit_", 0)]:
        assert v.grep_spans(query, limit, "[") == []
    with pytest.raises(TypeError, match="argument 'path_glob'"):
        v.grep_spans("hit_", 10, 5)


def test_invalid_glob_raises_oserror(native, spans_project):
    v = native.Vurav(str(spans_project))
    expected = (
        f"I/O error: Failed to walk {real(spans_project)}: Invalid glob pattern '[': "
        "Pattern syntax error near position 0: invalid range pattern"
    )
    for call in (lambda: v.grep_spans("x", 10, "["), lambda: v.glob_python_files("[")):
        with pytest.raises(OSError) as info:
            call()
        assert str(info.value) == expected


def test_path_that_is_not_utf8_is_reported_with_replacement_characters(native, make_project):
    root = make_project({"ok.py": "marker\n"})
    fd = os.open(os.fsencode(str(root)) + b"/bad\xff.py", os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, b"def marker():\n    pass\n")
    os.close(fd)
    v = native.Vurav(str(root))
    grep = sorted((h["file_path"], h["line_start"]) for h in v.grep_spans("marker"))
    assert grep == [("bad\ufffd.py", 1), ("ok.py", 1)]
    assert set(v.glob_python_files("*.py")) == {"bad\ufffd.py", "ok.py"}
    # The span search still reads the file under its real name for the snippet.
    spans = {h["file_path"]: h["snippet"] for h in v.search_spans("marker", 10) if h["evidence_type"] == "grep"}
    assert spans["bad\ufffd.py"] == "def marker():\n    pass\n"
    assert v.grep_spans("marker", path_glob="ok.py")[0]["file_path"] == "ok.py"


def test_grep_size_limit_keeps_files_of_exactly_the_limit(native, make_project):
    root = make_project({"exact.py": "q" * 9 + "\n", "over.py": "q" * 10 + "\n", "small.py": "q\n",
                         ".tovik/config.toml": "[atlas]\nmax_file_size = 10\n"})
    (root / "link_to_over.py").symlink_to(root / "over.py")  # judged by the file it leads to
    (root / "link_to_small.py").symlink_to(root / "small.py")
    v = native.Vurav(str(root))
    expected = ["exact.py", "link_to_small.py", "small.py"]
    assert sorted(h["file_path"] for h in v.grep_spans("q", 100)) == expected
    assert sorted(v.glob_python_files("*", 100)) == expected


UNDECODABLE = b"q = 1\n# caf\xe9 q\nx = 2\n"  # line 2 is Latin-1, not UTF-8


def test_grep_keeps_the_hits_of_a_file_with_an_undecodable_line(native, make_project):
    root = make_project({"ok.py": "q = 0\n"})
    (root / "bad8.py").write_bytes(UNDECODABLE)
    v = native.Vurav(str(root))
    assert [h["line_start"] for h in v.grep_spans("q", 10, "bad8.py")] == [1, 2]
    # The line is matched as it is shown, one U+FFFD for the invalid byte.
    assert [(h["file_path"], h["line_start"]) for h in v.grep_spans("caf\ufffd q")] == [("bad8.py", 2)]
    # The span search keeps that grep evidence and shows the line in its snippet.
    spans = {(h["file_path"], h["line_start"]): h for h in v.search_spans("q", 10)}
    assert spans[("bad8.py", 1)]["evidence_type"] == "grep"
    assert spans[("bad8.py", 2)]["snippet"] == "q = 1\n# caf\ufffd q\nx = 2\n"
    assert ("ok.py", 1) in spans
    # read_span still refuses to hand back text that is not in the file.
    with pytest.raises(RuntimeError, match="Failed to read line 2: stream did not contain valid UTF-8"):
        v.read_span("bad8.py", 1, 3)


def test_grep_of_an_undecodable_file_warns_once_naming_it(make_project, run_python):
    root = make_project({"ok.py": "q = 0\n"})
    (root / "bad8.py").write_bytes(UNDECODABLE)
    done = run_python(
        f"""
        import tovik_native
        tovik_native.init_logging("warn")
        v = tovik_native.Vurav({str(root)!r})
        print(len(v.grep_spans("q", 10)))
        """,
        env={"TOVIK_LOG": None},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["3"]
    plain = re.sub(r"\x1b\[[0-9;]*m", "", done.stderr)
    warnings = [line for line in plain.splitlines() if " WARN " in line]
    assert len(warnings) == 1, done.stderr
    assert "Searching lines that are not UTF-8 with U+FFFD for the invalid bytes" in warnings[0]
    assert "bad8.py" in warnings[0] and "line=2" in warnings[0]


# ---------------------------------------------------------------------------------------------
# read_span


def test_read_span_defaults_to_8192_bytes(native, make_project):
    line = "x" * 5000
    root = make_project({"wide.py": f"{line}\n{line}\n"})
    v = native.Vurav(str(root))
    assert v.read_span("wide.py", 1, 2) == line + "\n"
    assert v.read_span("wide.py", 1, 2, None) == line + "\n"
    assert v.read_span("wide.py", 1, 2, max_bytes=20000) == (line + "\n") * 2
    assert v.read_span(file_path="wide.py", line_start=2, line_end=9) == line + "\n"


def test_read_span_failures(native, spans_project):
    v = native.Vurav(str(spans_project))
    root = real(spans_project)
    cases = [
        (("app/users.py", 0, 3), f"Parse error in {root}/app/users.py: Invalid span range: 0-3"),
        (("app/users.py", 5, 3), f"Parse error in {root}/app/users.py: Invalid span range: 5-3"),
        (
            (".env", 1, 1),
            f"Database error: Vurav unavailable: Access to '{root}/.env' is denied by security "
            "configuration (recoverable: false)",
        ),
        (
            ("app/users.py", 40, 41),
            f"Parse error in {root}/app/users.py: Requested span 40-41 produced no content (file may be shorter)",
        ),
    ]
    for args, message in cases:
        with pytest.raises(RuntimeError) as info:
            v.read_span(*args)
        assert str(info.value) == message
    with pytest.raises(OSError, match="No such file or directory"):
        v.read_span("missing.py", 1, 1)
    assert v.read_span("README.md", 2, 2) == "get_user is documented here\n"


# ---------------------------------------------------------------------------------------------
# glob_python_files


def test_glob_python_files(native, make_project):
    files = {f"pkg/m{i:02}.py": "" for i in range(12)}
    files.update({"test_top.py": "", "pkg/sub/test_deep.py": "", "notes.md": "", "pkg/password_reset.py": ""})
    v = native.Vurav(str(make_project(files)))
    assert len(v.glob_python_files("*")) == 10
    assert sorted(v.glob_python_files("**/test_*.py")) == ["pkg/sub/test_deep.py", "test_top.py"]
    assert len(v.glob_python_files("pkg/*", limit=100)) == 13  # the password file is denied
    assert v.glob_python_files("*.md") == []
    assert v.glob_python_files("", 100) == []
    assert v.glob_python_files("[", 0) == []


# ---------------------------------------------------------------------------------------------
# search_spans


def test_search_spans_scans_an_empty_index_first(native, spans_project):
    v = native.Vurav(str(spans_project))
    assert v.count() == 0
    hits = v.search_spans("get_user")
    assert v.count() > 0
    assert [list(h) for h in hits] == [SPAN_KEYS] * len(hits)
    top = hits[0]
    assert (top["file_path"], top["line_start"], top["line_end"]) == ("app/users.py", 1, 2)
    assert (top["evidence_type"], top["kind"]) == ("artifact", "function")
    assert top["snippet"] == "def get_user(uid):\n    return uid\n\n\n"
    # 1 + 3.0 + 1.0 + one caller (0.05 + 0.1), computed in single precision.
    assert top["score"] == 5.150000095367432
    assert sorted((h["file_path"], h["line_start"]) for h in hits[1:]) == [("app/routes.py", 4), ("app/users.py", 1)]
    assert all(h["evidence_type"] == "grep" and h["snippet"] for h in hits[1:])
    assert v.search_spans("get_user", limit=1) == hits[:1]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def top_score_with_callers(direct, transitive):
    """Score of the first-ranked function named get_user with 3.0 for the name, 1.0 for the
    qualified name and the call-graph bonus, in single precision."""
    bonus = f32(f32(min(transitive, 20) * f32(0.05)) + f32(min(direct, 10) * f32(0.1)))
    return f32(1.0 + f32(f32(3.0 + 1.0) + bonus))


def add_caller(root, name):
    path = root / "app" / f"{name}.py"
    path.write_text(f"import app.users\n\ndef {name}():\n    return app.users.get_user(2)\n")
    later = time.time() + 100
    os.utime(path, (later, later))


def test_search_spans_bonus_follows_writes_of_this_and_other_engines(native, spans_project):
    v = native.Vurav(str(spans_project))
    assert v.search_spans("get_user")[0]["score"] == top_score_with_callers(1, 1)
    # A newer file makes the staleness check rescan through this engine.
    add_caller(spans_project, "second")
    assert v.search_spans("get_user")[0]["score"] == top_score_with_callers(2, 2)
    # Another engine on the same index scans; this one's next search sees its rows.
    add_caller(spans_project, "third")
    other = native.Vurav(str(spans_project))
    other.scan()
    assert v.search_spans("get_user")[0]["score"] == top_score_with_callers(3, 3)
    del other


def test_search_spans_empty_answers_never_scan(native, spans_project):
    v = native.Vurav(str(spans_project))
    assert v.search_spans("  ") == []
    assert v.search_spans("get_user", 0) == []
    assert v.health()["last_scan"] is None


def test_search_spans_leaves_out_a_deleted_file(native, spans_project):
    v = native.Vurav(str(spans_project))
    v.scan()
    os.remove(spans_project / "app" / "users.py")
    hits = v.search_spans("get_user")
    assert [(h["file_path"], h["line_start"]) for h in hits] == [("app/routes.py", 4)]


# ---------------------------------------------------------------------------------------------
# search_spans over lines longer than a snippet (generated and minified files)

SNIPPET_BYTES = 8192


def head_within(line, size):
    """The longest head of `line` whose UTF-8 form, with a line break, takes at most `size` bytes."""
    while len(line.encode()) + 1 > size:
        line = line[:-1]
    return line + "\n"


def tail_within(line, size):
    while len(line.encode()) + 1 > size:
        line = line[1:]
    return line + "\n"


LONG_LINES = {
    "gen.py": f"TOKEN_TABLE_ALPHA = '{'x' * 10_000}'\nplain = 1\n",
    "later.py": "a = 1\nb = 2\nc = 3\nd = 4\n" f"TOKEN_TABLE_BETA = '{'y' * 10_000}'\ne = 5\n",
    "tail.py": "a = 1\nb = 2\n" f"s = '{'z' * 20_000}GREP_TAIL_MARK'\n",
    "middle.py": "a = 1\n" f"s = '{'m' * 6000}GREP_MIDDLE_MARK{'n' * 6000}'\n",
    "accents.py": 'ACCENT_TABLE = "' + "\u00e9" * 6000 + '"\n',
    "accent_tail.py": 's = "' + "\u00e9" * 6000 + 'ACCENT_TAIL"\n',
    "crowded.py": f"s = '{'w' * 9000}'\ndef crowded_target():\n    return 1\n",
}


def line_of(path, number):
    return LONG_LINES[path].split("\n")[number - 1]


LONG_LINE_HITS = [
    ("TOKEN_TABLE_ALPHA", "gen.py", 1, "artifact", head_within(line_of("gen.py", 1), SNIPPET_BYTES)),
    ("TOKEN_TABLE_BETA", "later.py", 5, "artifact", head_within(line_of("later.py", 5), SNIPPET_BYTES)),
    # A head of 16 ASCII bytes and two-byte characters: a cut at 8191 bytes would split one.
    ("ACCENT_TABLE", "accents.py", 1, "artifact", head_within(line_of("accents.py", 1), SNIPPET_BYTES)),
    ("GREP_TAIL_MARK", "tail.py", 3, "grep", tail_within(line_of("tail.py", 3), SNIPPET_BYTES)),
    ("ACCENT_TAIL", "accent_tail.py", 1, "grep", tail_within(line_of("accent_tail.py", 1), SNIPPET_BYTES)),
    ("GREP_MIDDLE_MARK", "middle.py", 2, "grep", None),
    # The matched line fits alone; the long line before it is left out of the context.
    ("crowded_target", "crowded.py", 2, "artifact", "def crowded_target():\n    return 1\n"),
]


@pytest.mark.parametrize(
    "query, path, line, evidence, expected", [pytest.param(*case, id=case[0]) for case in LONG_LINE_HITS]
)
def test_search_spans_keeps_a_match_on_a_long_line(native, make_project, query, path, line, evidence, expected):
    v = native.Vurav(str(make_project(LONG_LINES)))
    hits = v.search_spans(query)
    found = [h for h in hits if (h["file_path"], h["line_start"], h["evidence_type"]) == (path, line, evidence)]
    assert len(found) == 1, hits
    for hit in hits:
        assert query in hit["snippet"] and len(hit["snippet"].encode()) <= SNIPPET_BYTES
    snippet = found[0]["snippet"]
    if expected is not None:
        assert snippet == expected
    else:
        assert snippet.endswith("\n") and snippet[:-1] in line_of(path, line)
        assert len(snippet.encode()) == SNIPPET_BYTES


def test_read_span_of_a_long_line_keeps_its_byte_bound(native, make_project):
    v = native.Vurav(str(make_project(LONG_LINES)))
    with pytest.raises(RuntimeError, match="Requested span 1-3 produced no content"):
        v.read_span("gen.py", 1, 3)
    assert v.read_span("later.py", 3, 7) == "c = 3\nd = 4\n"
    assert v.read_span("gen.py", 1, 1, 20_000) == line_of("gen.py", 1) + "\n"
