"""An object kept alive while another process removes its index and builds it again (the advice for a
broken index), or removes it and leaves it gone: the object's next call works on the index the
project's path names now, as a fresh object would, or fails with construction's error when there is
none it may open."""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

FRESH_SCAN = "import sys, tovik_native; v = tovik_native.Vurav(sys.argv[1]); v.scan(); v.detect_patterns()"

OLD_PROJECT = {"a.py": "def old_name():\n    return 1\n", "b.py": "import a\n"}
# Differs from the old one in every answer the table below looks at: names, an importer, a cycle, a
# caller and the patterns of a repository class.
NEW_PROJECT = {
    "a.py": (
        "def new_name(user_id, name):\n    return name\n\n\n"
        "def other_name(user_id, name):\n    return name\n\n\n"
        "class UserRepository:\n"
        "    def create(self):\n        pass\n\n    def get(self):\n        pass\n\n"
        "    def update(self):\n        pass\n\n    def delete(self):\n        pass\n"
    ),
    "c.py": "import d\nfrom a import new_name\n\n\ndef use():\n    return new_name(1, 'x')\n",
    "d.py": "import c\n",
}


def rebuild_elsewhere(root, how):
    """Puts the new project in place, removes the index the way `how` says, and indexes the project
    from a fresh object in a child process."""
    (root / "b.py").unlink()
    for rel, text in NEW_PROJECT.items():
        (root / rel).write_text(text)
    tovik = root / ".tovik"
    if how == "folder_removed":
        shutil.rmtree(tovik)
    elif how == "folder_renamed":
        tovik.rename(root / "old_index")
    elif how == "file_removed":
        (tovik / "atlas.sqlite").unlink()
    subprocess.run([sys.executable, "-c", FRESH_SCAN, str(root)], check=True, timeout=120,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def names(hits):
    return [h["qualified_name"] for h in hits]


@pytest.mark.parametrize("how", ["folder_removed", "folder_renamed", "file_removed"])
def test_rebuilt_index_is_the_one_the_old_object_answers_from(native, make_project, how):
    root = make_project(OLD_PROJECT)
    live = native.Vurav(str(root))
    live.scan()
    rebuild_elsewhere(root, how)

    fresh = native.Vurav(str(root))
    assert names(live.search("_name")) == names(fresh.search("_name")) == ["a.new_name", "a.other_name"]
    assert live.count() == fresh.count() == 8
    assert live.health() == fresh.health()
    assert live.health()["status"] == "healthy"
    assert live.scan()["artifacts_found"] == 8
    (root / "a.py").write_text("def third_name():\n    return 3\n")
    assert live.scan()["artifacts_found"] == 2
    assert names(fresh.search("_name")) == ["a.third_name"]


# The first call after the rebuild, as each reaches the index by its own way in.
FIRST_CALLS = {
    "search": lambda v: names(v.search("_name")),
    "search_by_feature": lambda v: names(v.search_by_feature("function")),
    "search_spans": lambda v: sorted((h["file_path"], h["line_start"], h["evidence_type"])
                                     for h in v.search_spans("new_name", 10)),
    "count": lambda v: v.count(),
    "health": lambda v: v.health()["artifact_count"],
    "scan": lambda v: v.scan()["artifacts_found"],
    "get_dependents": lambda v: v.get_dependents("a.py"),
    "get_dependencies": lambda v: v.get_dependencies("c.py"),
    "detect_cycles": lambda v: v.detect_cycles(),
    "analyze_file_impact": lambda v: v.analyze_file_impact("a.py")["affected_items"],
    # The call is stored by the name it was called by.
    "analyze_function_impact": lambda v: v.analyze_function_impact("new_name")["affected_items"],
    "detect_patterns": lambda v: len(v.detect_patterns()),
    "get_patterns": lambda v: len(v.get_patterns()),
}


@pytest.mark.parametrize("call", FIRST_CALLS)
def test_every_call_follows_a_rebuilt_index(native, make_project, call):
    root = make_project(OLD_PROJECT)
    live = native.Vurav(str(root))
    live.scan()
    stale = FIRST_CALLS[call](live)
    rebuild_elsewhere(root, "folder_removed")

    answer = FIRST_CALLS[call](live)
    assert answer != stale
    assert answer == FIRST_CALLS[call](native.Vurav(str(root)))


def test_removed_index_is_made_again_as_construction_makes_it(native, make_project):
    root = make_project({"a.py": "def old_name():\n    return 1\n"})
    live = native.Vurav(str(root))
    live.scan()
    shutil.rmtree(root / ".tovik")

    assert live.health()["status"] == "needs_scan"
    assert live.count() == 0
    assert (root / ".tovik" / "atlas.sqlite").is_file()
    # The search brings the new, empty index up to date as on a new project.
    assert names(live.search("old_name")) == ["a.old_name"]
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        assert db.execute("SELECT qualified_name FROM artifacts").fetchall() == [("a.old_name",)]
    db.close()


def test_index_that_cannot_be_opened_again_fails_every_call_until_it_can(native, make_project, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    root = make_project({"a.py": "def old_name():\n    return 1\n"})
    live = native.Vurav(str(root))
    live.scan()
    shutil.rmtree(root / ".tovik")
    (root / ".tovik").symlink_to(outside, target_is_directory=True)

    refused = f"Database error: open: the index database must stay inside {root / '.tovik'}: {outside}"
    for call in (live.count, live.health, live.scan, lambda: live.search("old_name"), live.detect_cycles):
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == refused
    with pytest.raises(RuntimeError) as caught:
        native.Vurav(str(root))
    assert str(caught.value) == refused
    assert list(outside.iterdir()) == []

    (root / ".tovik").unlink()
    assert live.health()["status"] == "needs_scan"
    assert names(live.search("old_name")) == ["a.old_name"]


@pytest.mark.parametrize("moved, db_filename", [(".tovik", "atlas.sqlite"), ("sub", "sub/atlas.sqlite"),
                                                ("atlas.sqlite", "atlas.sqlite")],
                         ids=["index_folder", "folder_of_db_filename", "database_file"])
def test_name_moved_out_and_linked_back_is_refused_as_construction_refuses_it(native, make_project, tmp_path,
                                                                             moved, db_filename):
    root = make_project({"a.py": "def old_name():\n    return 1\n"})
    (root / ".tovik").mkdir()
    (root / ".tovik" / "config.toml").write_text(f'[atlas]\ndb_filename = "{db_filename}"\n')
    live = native.Vurav(str(root))
    live.scan()
    # Another process moves the name out of the project and leaves a link to it in its place: the
    # engine holds the very folder and file that moved.
    name = root / moved if moved == ".tovik" else root / ".tovik" / moved
    outside = tmp_path / "outside"
    name.rename(outside)
    name.symlink_to(outside, target_is_directory=outside.is_dir())
    database = outside if moved == "atlas.sqlite" else outside / "atlas.sqlite"
    before = database.read_bytes()
    (root / "b.py").write_text("def new_name():\n    return 2\n")

    with pytest.raises(RuntimeError) as caught:
        native.Vurav(str(root))
    refused = str(caught.value)
    assert refused.startswith("Database error: open: ")
    for call in (live.count, live.health, live.scan, lambda: live.search("new_name")):
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == refused
    assert database.read_bytes() == before

    # Put back in place, the same index answers again.
    name.unlink()
    outside.rename(name)
    assert live.count() == 1
    assert live.scan()["artifacts_found"] == 2
    assert names(live.search("new_name")) == ["b.new_name"]


# Detects patterns with the engine's log on stderr, which tells when it has read the artifacts.
DETECT_UNDER_WAY = """
    import json, sys, tovik_native
    tovik_native.init_logging("debug")
    v = tovik_native.Vurav(sys.argv[1])
    try:
        print(json.dumps(sorted(p["name"] for p in v.detect_patterns())))
    except Exception as e:
        print(json.dumps(f"{type(e).__name__}: {e}"))
    """


@pytest.mark.parametrize("how", ["folder_removed", "file_removed"])
def test_patterns_detected_while_the_index_is_rebuilt_are_those_of_the_rebuilt_index(native, make_project, how):
    """`.tovik` is removed and the index rebuilt between the detection's read and its store: the
    detection is made again from the index the project's path names now and stored there."""
    root = make_project(OLD_PROJECT)
    native.Vurav(str(root)).scan()
    # A reader of the old index keeps the detection's store from committing, and the detection is
    # stopped while the index is rebuilt, so that it meets the rebuilt index whole.
    reader = sqlite3.connect(root / ".tovik" / "atlas.sqlite", isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM artifacts").fetchone()
    detecting = subprocess.Popen([sys.executable, "-c", textwrap.dedent(DETECT_UNDER_WAY), str(root)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        for line in detecting.stderr:
            if "Retrieved artifacts for pattern detection" in line:
                detecting.send_signal(signal.SIGSTOP)
                break
        rebuild_elsewhere(root, how)
        detecting.send_signal(signal.SIGCONT)
        reader.close()
        out, _ = detecting.communicate(timeout=120)
    finally:
        detecting.kill()
        detecting.wait()
    rebuilt = native.Vurav(str(root))
    want = sorted(p["name"] for p in rebuilt.get_patterns())
    assert want and json.loads(out) == want
