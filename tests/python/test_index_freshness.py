"""When a query refreshes the index, and what that refresh cannot see. The searches and the
FastAPI analyses check first whether the index is stale (a new git HEAD, a `.py` file newer than the
time the last scan recorded, a scan more than an hour old); the other calls answer from the index or
read the files as they are. A file is dated by the later of its modification and status-change
times, so a rename or a copy that keeps an old date is seen too. Changes that leave every file's
times alone (a deletion, a folder's move) stay unseen until `scan()` or any other rescan (a newer
edit elsewhere, a new commit), and an index that came with the project is answered from as it is."""

import contextlib
import os
import shutil
import sqlite3
import subprocess
import time

import pytest

from conftest import artifact_row, backdate, scan_runs, seed_index

API = """\
from fastapi import FastAPI

app = FastAPI()


@app.get("/health")
def health():
    return "ok"
"""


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


def move_folder(root):
    # A folder's rename dates the folder, not the files in it.
    os.rename(root / "pkg", root / "lib")


def edit_beside_a_future_file(root):
    (root / "app.py").write_text("def main():\n    return 1\n\n\ndef edited_fn():\n    pass\n")


PROJECT = {"app.py": "def main():\n    return 1\n", "gone.py": "def gone_fn():\n    pass\n",
           "pkg/inner.py": "def inner_fn():\n    pass\n"}

# (change made after the scan, the query, what it answers until scan(), what it answers after)
UNSEEN = [
    pytest.param(delete, "gone_fn", [("gone.gone_fn", "gone.py")], [], id="deleted"),
    pytest.param(move_folder, "inner_fn", [("pkg.inner.inner_fn", "pkg/inner.py")],
                 [("lib.inner.inner_fn", "lib/inner.py")], id="folder-moved"),
    # A documented limit, not a wish: a file dated after the scan ended is recorded as it is, so edits
    # dated before it wait for scan(). Lifting the limit changes this row.
    pytest.param(edit_beside_a_future_file, "edited_fn", [], [("app.edited_fn", "app.py")],
                 id="documented-limit-edit-beside-a-future-dated-file"),
]


@pytest.mark.parametrize("change, query, until_scan, after_scan", UNSEEN)
def test_changes_that_leave_the_times_alone_wait_for_scan(native, make_project, change, query, until_scan,
                                                          after_scan):
    root = backdate(make_project(PROJECT))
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


def move(root, outside):
    (root / "sub").mkdir()
    os.rename(root / "gone.py", root / "sub" / "moved.py")


def write_a_day_old(path, text):
    """Writes `text` to `path` and dates its modification a day back."""
    path.write_text(text)
    day_ago = time.time() - 86_400
    os.utime(path, (day_ago, day_ago))
    return path


def copy_in_from_a_day_ago(root, outside):
    shutil.copy2(write_a_day_old(outside / "copied.py", "def copied_fn():\n    pass\n"), root / "copied.py")


def date_back_in_place(root, outside):
    write_a_day_old(root / "gone.py", "def gone_fn():\n    pass\n\n\ndef dated_back_fn():\n    pass\n")


def rename_an_old_file_over(root, outside):
    os.replace(write_a_day_old(root / ".gone.py.tmp", "def renamed_fn():\n    pass\n"), root / "gone.py")


# Changes that leave a file's modification time in the past: the kernel dates the status change of
# a rename, a copy that keeps times or a utime, so the next query sees them, at one scan.
# (change, the query, what it answers at once and again)
DATED_IN_THE_PAST = [
    pytest.param(move, "gone_fn", [("sub.moved.gone_fn", "sub/moved.py")], id="moved"),
    pytest.param(copy_in_from_a_day_ago, "copied_fn", [("copied.copied_fn", "copied.py")], id="copied-with-copy2"),
    pytest.param(date_back_in_place, "dated_back_fn", [("gone.dated_back_fn", "gone.py")], id="dated-back"),
    pytest.param(rename_an_old_file_over, "_fn", [("gone.renamed_fn", "gone.py"), ("pkg.inner.inner_fn", "pkg/inner.py")],
                 id="renamed-over"),
]


@pytest.mark.parametrize("change, query, answer", DATED_IN_THE_PAST)
def test_changes_dated_in_the_past_are_seen_by_the_next_query(native, make_project, tmp_path, change, query,
                                                              answer):
    root = backdate(make_project(PROJECT))
    v = native.Vurav(str(root))
    v.scan()
    before = scan_runs(root)
    change(root, tmp_path)
    assert (names(v.search(query)), scan_runs(root) - before) == (answer, 1)
    time.sleep(1.1)
    assert (names(v.search(query)), scan_runs(root) - before) == (answer, 1)


# A tool that saves by writing a temporary file and renaming it over the old one, while a query
# runs between the two steps (set off here by another file saved just before): the scan reads the
# old text, and the renamed file keeps the date of the temporary write, before the scan began. At
# several points of a second, as the scan and the rename may fall in one second or straddle two.
RENAME_OFFSETS = (0.05, 0.5, 0.93)


def test_save_by_rename_with_a_query_between_the_steps_is_seen(native, make_project):
    answers = []
    for n, offset in enumerate(RENAME_OFFSETS):
        files = {f"m{i}.py": f"def filler_{i}():\n    return {i}\n" for i in range(50)}
        files.update({"a.py": "def a_rev0():\n    pass\n", "b.py": "def b_rev0():\n    pass\n"})
        root = backdate(make_project(files, name=f"proj{n}"))
        v = native.Vurav(str(root))
        v.scan()
        time.sleep((offset - time.time() % 1) % 1)
        (root / "b.py").write_text("def b_rev1():\n    pass\n")
        (root / ".a.py.tmp").write_text("def a_rev1():\n    pass\n")
        between = names(v.search("_rev"))
        os.replace(root / ".a.py.tmp", root / "a.py")
        time.sleep(0.3)
        answers.append((between, names(v.search("_rev")), names(native.Vurav(str(root)).search("_rev"))))
    read_between = [("a.a_rev0", "a.py"), ("b.b_rev1", "b.py")]
    saved = [("a.a_rev1", "a.py"), ("b.b_rev1", "b.py")]
    assert answers == [(read_between, saved, saved)] * len(RENAME_OFFSETS)


# A `.py` file that is a link, pointed elsewhere: `ln -sfn two.py current.py` makes a new link and
# renames it over the old one, which dates the link and leaves both targets' times alone.
def test_a_link_pointed_elsewhere_is_seen_by_the_next_query(native, make_project):
    root = make_project({"one.py": "def one_fn():\n    pass\n", "two.py": "def two_fn():\n    pass\n"})
    (root / "current.py").symlink_to("one.py")
    backdate(root)
    v = native.Vurav(str(root))
    v.scan()
    before = scan_runs(root)
    (root / "next.py").symlink_to("two.py")
    os.replace(root / "next.py", root / "current.py")
    answer = [("current.two_fn", "current.py"), ("two.two_fn", "two.py")]
    assert (names(v.search("two_fn")), scan_runs(root) - before) == (answer, 1)
    time.sleep(1.1)
    assert (names(v.search("two_fn")), scan_runs(root) - before) == (answer, 1)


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
    root = backdate(make_project({**PROJECT, ".gitignore": ".tovik/\n"}))
    if rescan is commit_elsewhere:
        git(root, "init", "-q")
        git(root, "add", "-A")
        git(root, "commit", "-qm", "one")
    v = native.Vurav(str(root))
    v.scan()
    delete(root)
    move_folder(root)
    assert names(v.search("_fn")) == [("gone.gone_fn", "gone.py"), ("pkg.inner.inner_fn", "pkg/inner.py")]
    rescan(root)
    assert names(v.search("_fn")) == [("lib.inner.inner_fn", "lib/inner.py")]


@contextlib.contextmanager
def whole_second_file_system(folder, image):
    """Mounts a fresh ext3 file system with 128-byte inodes, which date files in whole seconds, on
    folder (made if missing); skips the test where that cannot be done here."""
    if os.geteuid() != 0 or shutil.which("mkfs.ext3") is None:
        pytest.skip("mounting a whole-second file system needs root and mkfs.ext3")
    subprocess.run(["truncate", "-s", "8M", image], check=True)
    made = subprocess.run(["mkfs.ext3", "-q", "-F", "-I", "128", image], capture_output=True)
    os.makedirs(folder, exist_ok=True)
    if made.returncode != 0 or subprocess.run(["mount", "-o", "loop", image, folder], capture_output=True).returncode:
        pytest.skip("no loop mount of a whole-second file system here")
    try:
        probe = os.path.join(folder, "granularity")
        open(probe, "w").close()
        os.utime(probe, ns=(1_000_000_123, 1_000_000_123))
        assert os.stat(probe).st_mtime_ns == 1_000_000_000, "the file system keeps nanoseconds"
        os.unlink(probe)
        yield folder
    finally:
        subprocess.run(["umount", folder], check=True)


@contextlib.contextmanager
def whole_second_subfolder(root, tmp_path):
    with whole_second_file_system(root / "ws", tmp_path / "ws.img"):
        yield root / "ws"


@contextlib.contextmanager
def index_on_tmpfs_over_a_whole_second_project(root, tmp_path):
    with whole_second_file_system(root, tmp_path / "ws.img"):
        (root / ".tovik").mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", root / ".tovik"], check=True)
        try:
            yield root
        finally:
            subprocess.run(["umount", root / ".tovik"], check=True)


@contextlib.contextmanager
def index_on_a_whole_second_mount(root, tmp_path):
    with whole_second_file_system(root / ".tovik", tmp_path / "ws.img"):
        yield root


# Two saves in one second around a query, where the project and the index folder date files
# differently. On a project that dates in whole seconds, beside an index folder that dates in
# nanoseconds, the second save is dated S.0, before the stamp S.x that the scan for the first took,
# yet came after it. On an index folder that dates in whole seconds, the scan's start and end read
# S.0, and a save dated S.06 by the project is neither before the start nor after the end.
# (where the whole-second files are, with the project root; the edited file's module)
WHOLE_SECOND = [
    pytest.param(whole_second_subfolder, "ws.target", id="subfolder-on-a-whole-second-mount"),
    pytest.param(index_on_tmpfs_over_a_whole_second_project, "target", id="index-on-tmpfs-over-whole-second-project"),
    pytest.param(index_on_a_whole_second_mount, "target", id="index-on-a-whole-second-mount"),
]


@pytest.mark.parametrize("place, module", WHOLE_SECOND)
def test_two_saves_in_one_second_on_a_whole_second_file_system_are_seen(native, tmp_path, place, module):
    root = tmp_path / "proj"
    root.mkdir()
    answers = []
    with place(root, tmp_path) as files:
        (root / "app.py").write_text("def main():\n    return 1\n")
        backdate(root)
        v = native.Vurav(str(root))
        v.scan()
        for rev in range(0, 6, 2):
            time.sleep(1.02 - time.time() % 1)
            (files / "target.py").write_text(f"def target_rev{rev}(): pass\n")
            first = [h["qualified_name"] for h in v.search("target_rev")]
            (files / "target.py").write_text(f"def target_rev{rev + 1}(): pass\n")
            time.sleep(0.2)
            answers.append((first, [h["qualified_name"] for h in v.search("target_rev")]))
        del v
    assert answers == [([f"{module}.target_rev{rev}"], [f"{module}.target_rev{rev + 1}"]) for rev in range(0, 6, 2)]


def set_metadata(root, key, value):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        if value is None:
            db.execute("DELETE FROM metadata WHERE key = ?", (key,))
        else:
            db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", (key, value))
    db.close()


# A scan stores the second it counts as read and the file system's time when it began; a file dated
# in the second after the recorded one counts as newer only from that stamp on, or when it is dated
# on the whole second (as a file system dating in whole seconds dates a later write). A stamp that is
# missing (an index an older release wrote) or unreadable narrows nothing: such a file is newer.
# (stamp text, file's offset from the stamp in ns, rescans)
STAMPS = [
    pytest.param("{}.500000000", -1, False, id="dated-just-before-the-stamp"),
    pytest.param("{}.500000000", 0, True, id="dated-at-the-stamp"),
    pytest.param("{}.500000000", -500_000_000, True, id="dated-on-the-whole-second-before-the-stamp"),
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
    # A day ahead: a file is dated by the later of its modification and status-change times, and the
    # kernel dates the utime below as a status change now.
    second = int(time.time()) + 86_400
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
