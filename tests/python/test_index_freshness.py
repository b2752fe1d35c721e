"""When a query refreshes the index, and what that refresh cannot see. The searches and the
FastAPI analyses check first whether the index is stale (a new git HEAD, a `.py` file newer than the
time the last scan recorded, a scan more than an hour old); the other calls answer from the index or
read the files as they are. Changes that leave every file's time alone stay unseen until `scan()` or
any other rescan (a newer edit elsewhere, a new commit), and an index that came with the project is
answered from as it is."""

import os
import shutil
import sqlite3
import subprocess
import time

import pytest

from conftest import artifact_row, backdate, seed_index

API = """\
from fastapi import FastAPI

app = FastAPI()


@app.get("/health")
def health():
    return "ok"
"""


def scan_runs(root):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        count = db.execute("SELECT count(*) FROM scan_runs").fetchone()[0]
    db.close()
    return count


def names(results):
    return sorted((r["qualified_name"], r["file_path"]) for r in results)


# (call, what it does with a file written after the last scan): "scans" refreshes the index first,
# "index" answers from the index as the last scan left it, "files" reads the files as they are.
CALLS = [
    ("search", lambda v: v.search("late_fn"), "scans"),
    ("search_by_feature", lambda v: v.search_by_feature("function"), "scans"),
    ("search_spans", lambda v: v.search_spans("late_fn"), "scans"),
    ("analyze_fastapi_scaling", lambda v: v.analyze_fastapi_scaling(), "scans"),
    ("analyze_fastapi_router_topology", lambda v: v.analyze_fastapi_router_topology(), "scans"),
    ("fastapi_truth_capsule", lambda v: v.fastapi_truth_capsule(handler_qualified_name="api.health"), "scans"),
    ("count", lambda v: v.count(), "index"),
    ("health", lambda v: v.health(), "index"),
    ("get_dependents", lambda v: v.get_dependents("api.py"), "index"),
    ("get_dependencies", lambda v: v.get_dependencies("late.py"), "index"),
    ("analyze_file_impact", lambda v: v.analyze_file_impact("api.py"), "index"),
    ("analyze_function_impact", lambda v: v.analyze_function_impact("health"), "index"),
    ("detect_cycles", lambda v: v.detect_cycles(), "index"),
    ("detect_patterns", lambda v: v.detect_patterns(), "index"),
    ("get_patterns", lambda v: v.get_patterns(), "index"),
    ("find_duplicates", lambda v: v.find_duplicates(), "index"),
    ("grep_spans", lambda v: v.grep_spans("late_fn"), "files"),
    ("read_span", lambda v: v.read_span("late.py", 3, 3), "files"),
    ("glob_python_files", lambda v: v.glob_python_files("late*"), "files"),
]


@pytest.mark.parametrize("call, behaviour", [pytest.param(c, b, id=n) for n, c, b in CALLS])
def test_which_calls_refresh_the_index(native, make_project, call, behaviour):
    root = backdate(make_project({"api.py": API}))
    v = native.Vurav(str(root))
    v.scan()
    before = scan_runs(root)
    (root / "late.py").write_text("import api\n\ndef late_fn():\n    return api.health()\n")
    answer = call(v)
    assert scan_runs(root) - before == (1 if behaviour == "scans" else 0)
    if behaviour == "files":
        assert "late" in repr(answer)
    assert v.count() == (2 if behaviour == "scans" else 1)


def git(root, *args):
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@e", "-c", "commit.gpgsign=false", *args],
                   cwd=root, check=True, capture_output=True)


def delete(root):
    (root / "gone.py").unlink()


def move(root):
    (root / "pkg").mkdir()
    os.rename(root / "gone.py", root / "pkg" / "moved.py")


def copy_in_with_an_old_time(root):
    (root / "copied.py").write_text("def copied_fn():\n    pass\n")
    stamp = time.time() - 100_000
    os.utime(root / "copied.py", (stamp, stamp))


def edit_beside_a_future_file(root):
    (root / "app.py").write_text("def main():\n    return 1\n\n\ndef edited_fn():\n    pass\n")


# (change made after the scan, the query, what it answers until scan(), what it answers after)
UNSEEN = [
    pytest.param(delete, "gone_fn", [("gone.gone_fn", "gone.py")], [], id="deleted"),
    pytest.param(move, "gone_fn", [("gone.gone_fn", "gone.py")], [("pkg.moved.gone_fn", "pkg/moved.py")],
                 id="moved"),
    pytest.param(copy_in_with_an_old_time, "copied_fn", [], [("copied.copied_fn", "copied.py")], id="copied"),
    # A documented limit, not a wish: a file dated after the scan ended is recorded as it is, so edits
    # dated before it wait for scan(). Lifting the limit changes this row.
    pytest.param(edit_beside_a_future_file, "edited_fn", [], [("app.edited_fn", "app.py")],
                 id="documented-limit-edit-beside-a-future-dated-file"),
]


@pytest.mark.parametrize("change, query, until_scan, after_scan", UNSEEN)
def test_changes_that_leave_the_times_alone_wait_for_scan(native, make_project, change, query, until_scan,
                                                          after_scan):
    root = backdate(make_project({"app.py": "def main():\n    return 1\n", "gone.py": "def gone_fn():\n    pass\n"}))
    if change is edit_beside_a_future_file:
        (root / "future.py").write_text("X = 1\n")
        stamp = time.time() + 86_400
        os.utime(root / "future.py", (stamp, stamp))
    v = native.Vurav(str(root))
    v.scan()
    before = scan_runs(root)
    change(root)
    assert names(v.search(query)) == until_scan
    assert scan_runs(root) == before
    v.scan()
    assert names(v.search(query)) == after_scan


def edit_elsewhere(root):
    (root / "app.py").write_text("def main():\n    return 2\n")


def commit_elsewhere(root):
    git(root, "add", "-A")
    git(root, "commit", "-qm", "two")


# (what makes the next query rescan, whether it needs git)
RESCANS = [
    pytest.param(edit_elsewhere, id="an-edit-in-another-file"),
    pytest.param(commit_elsewhere, id="a-new-commit",
                 marks=pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")),
]


@pytest.mark.parametrize("rescan", RESCANS)
def test_any_rescan_also_drops_deleted_and_moved_files(native, make_project, rescan):
    root = backdate(make_project({"app.py": "def main():\n    return 1\n", "gone.py": "def gone_fn():\n    pass\n",
                                  "moving.py": "def moving_fn():\n    pass\n", ".gitignore": ".tovik/\n"}))
    if rescan is commit_elsewhere:
        git(root, "init", "-q")
        git(root, "add", "-A")
        git(root, "commit", "-qm", "one")
    v = native.Vurav(str(root))
    v.scan()
    (root / "gone.py").unlink()
    (root / "pkg").mkdir()
    os.rename(root / "moving.py", root / "pkg" / "moving.py")
    assert names(v.search("_fn")) == [("gone.gone_fn", "gone.py"), ("moving.moving_fn", "moving.py")]
    rescan(root)
    assert names(v.search("_fn")) == [("pkg.moving.moving_fn", "pkg/moving.py")]


def set_metadata(root, key, value):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        if value is None:
            db.execute("DELETE FROM metadata WHERE key = ?", (key,))
        else:
            db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", (key, value))
    db.close()


# A scan stores the second it counts as read and the file system's time when it began; a file dated
# in the second after the recorded one counts as newer only from that stamp on. A stamp that is
# missing (an index an older release wrote) or unreadable narrows nothing: such a file is newer.
# (stamp text, file's offset from the stamp in ns, rescans)
STAMPS = [
    pytest.param("{}.500000000", -1, False, id="dated-just-before-the-stamp"),
    pytest.param("{}.500000000", 0, True, id="dated-at-the-stamp"),
    pytest.param(None, -1, True, id="no-stamp-stored"),
    pytest.param("{}.5", -1, True, id="unreadable-stamp"),
    pytest.param("{}.500000000x", -1, True, id="stamp-with-trailing-text"),
]


@pytest.mark.parametrize("stamp, offset_ns, rescans", STAMPS)
def test_the_scan_start_stamp_refines_only_the_second_after_the_recorded_one(native, make_project, stamp, offset_ns,
                                                                            rescans):
    root = backdate(make_project({"app.py": "def main():\n    return 1\n"}))
    v = native.Vurav(str(root))
    v.scan()
    second = int(time.time()) - 10
    set_metadata(root, "last_known_latest_mtime", str(second - 1))
    set_metadata(root, "last_scan_start_stamp", None if stamp is None else stamp.format(second))
    (root / "app.py").write_text("def main():\n    return 1\n\n\ndef edited_fn():\n    pass\n")
    dated = second * 1_000_000_000 + 500_000_000 + offset_ns
    os.utime(root / "app.py", ns=(dated, dated))
    before = scan_runs(root)
    found = names(v.search("edited_fn"))
    assert (scan_runs(root) - before, found) == ((1, [("app.edited_fn", "app.py")]) if rescans else (0, []))


@pytest.mark.parametrize("minutes, rescans", [(59, False), (61, True)])
def test_a_scan_older_than_an_hour_is_repeated(native, make_project, minutes, rescans):
    root = backdate(make_project({"app.py": "def main():\n    return 1\n", "gone.py": "def gone_fn():\n    pass\n"}))
    v = native.Vurav(str(root))
    v.scan()
    (root / "gone.py").unlink()
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        db.execute("UPDATE scan_runs SET completed_at = datetime('now', ?)", (f"-{minutes} minutes",))
    db.close()
    assert names(v.search("gone_fn")) == ([] if rescans else [("gone.gone_fn", "gone.py")])




def test_an_index_that_came_with_the_project_is_answered_until_scan(native, make_project):
    root = backdate(make_project())
    v = native.Vurav(str(root))
    v.scan()
    del v
    # Someone else's index: a row no file defines, an import and a pattern no scan made, and times
    # that keep every check from finding it stale.
    db_path = root / ".tovik" / "atlas.sqlite"
    seed_index(db_path, [artifact_row("planted_fn")])
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO imports (source_file, target_file, import_name, import_type, line_number) "
                   "VALUES ('app.py', 'elsewhere.py', 'elsewhere', 'module', 1)")
        db.execute("INSERT INTO patterns (pattern_type, name, file_path, confidence) "
                   "VALUES ('service_layer', 'Planted', 'app.py', 1.0)")
        db.execute("UPDATE metadata SET value = '99999999999' WHERE key = 'last_known_latest_mtime'")
        db.execute("UPDATE scan_runs SET completed_at = '2999-01-01 00:00:00'")
    db.close()
    (root / "app.py").write_text("def main():\n    return 1\n\n\ndef later_fn():\n    pass\n")

    v = native.Vurav(str(root))
    assert names(v.search("planted_fn")) == [("app.planted_fn", "app.py")]
    assert v.search("later_fn") == []
    assert v.get_dependencies("app.py") == ["elsewhere.py"]

    v.scan()
    assert v.search("planted_fn") == []
    assert names(v.search("later_fn")) == [("app.later_fn", "app.py")]
    assert v.get_dependencies("app.py") == []
    assert [p["name"] for p in v.get_patterns()] == ["Planted"]
    assert [p["name"] for p in v.detect_patterns()] == [p["name"] for p in v.get_patterns()] == []
