"""An index answers only for the folder it scanned, which it knows by the folder's device and inode:
a folder that received another's index (a copy that kept the times) rescans once, or, where the
index is read-only, compares its files with it; the scanned folder itself, moved or seen through a
bind mount, answers as before without a rescan.

The mounts need root; those tests skip where a mount cannot be made."""

import os
import shutil
import sqlite3
import subprocess

import pytest

from conftest import backdate, scan_runs, write_files
from test_read_only_index import bind_view

COMMON = {"app/core.py": "def shared_marker():\n    return 1\n"}
ONLY_P = {"only_p.py": "def p_marker():\n    return 2\n"}
ONLY_S = {"only_s.py": "def s_marker():\n    return 3\n"}

P_ANSWER = ["app.core.shared_marker", "only_p.p_marker"]
S_ANSWER = ["app.core.shared_marker", "only_s.s_marker"]


def names(results):
    return sorted(hit["qualified_name"] for hit in results)


def answer(native, root):
    vurav = native.Vurav(str(root))
    found = names(vurav.search("marker"))
    del vurav
    return found


def scanned_project(native, root, files):
    write_files(root, {**COMMON, **files})
    backdate(root)
    vurav = native.Vurav(str(root))
    vurav.scan()
    del vurav
    return root


def copy_index(source, target):
    """`source`'s index into `target`, times kept: its rows and times are those of `source`."""
    shutil.copytree(source / ".tovik", target / ".tovik", copy_function=shutil.copy2)


def other_folder_with_the_index(native, tmp_path, files):
    """A project scanned, and another folder holding `files` beside the common ones, written and
    dated before that scan, that then receives its index."""
    other = backdate(write_files(tmp_path / "other", {**COMMON, **files}))
    project = scanned_project(native, tmp_path / "proj", ONLY_P)
    copy_index(project, other)
    return project, other


def test_a_copied_index_answers_for_the_folder_it_landed_in(native, tmp_path):
    # No file of the folder is newer than the copied index's scan: only the folder tells.
    project, other = other_folder_with_the_index(native, tmp_path, ONLY_S)
    assert scan_runs(other) == 1
    vurav = native.Vurav(str(other))
    for _ in range(2):
        assert names(vurav.search("marker")) == S_ANSWER
        # Rescanned once, and the rescan records this folder.
        assert scan_runs(other) == 2
    del vurav
    assert answer(native, other) == S_ANSWER
    assert scan_runs(other) == 2
    # The folder the index came from still answers from its own scan.
    assert answer(native, project) == P_ANSWER
    assert scan_runs(project) == 1


def test_an_index_that_records_no_folder_rescans_once(native, tmp_path):
    """As an index written before the folder was recorded: nothing tells which folder it describes."""
    project = scanned_project(native, tmp_path / "proj", ONLY_P)
    with sqlite3.connect(project / ".tovik" / "atlas.sqlite") as db:
        db.execute("DELETE FROM metadata WHERE key = 'scanned_folder'")
    db.close()
    for _ in range(2):
        assert answer(native, project) == P_ANSWER
        assert scan_runs(project) == 2


def test_a_read_only_index_that_records_no_folder_is_judged_as_before(native, tmp_path):
    """An index of an earlier version on a read-only mount, without hashes to compare with either:
    it cannot be given an identity there, and answers while nothing gives the check a reason."""
    project = scanned_project(native, tmp_path / "proj", ONLY_P)
    with sqlite3.connect(project / ".tovik" / "atlas.sqlite") as db:
        db.execute("DELETE FROM metadata WHERE key = 'scanned_folder'")
        db.execute("DELETE FROM files")
    db.close()
    with bind_view(project, tmp_path / "ro") as view:
        assert answer(native, view) == P_ANSWER
    assert scan_runs(project) == 1


def move(project, tmp_path):
    moved = tmp_path / "moved" / "proj2"
    moved.parent.mkdir()
    os.rename(project, moved)
    return moved


def test_the_scanned_folder_moved_answers_without_a_rescan(native, tmp_path):
    project = scanned_project(native, tmp_path / "proj", ONLY_P)
    moved = move(project, tmp_path)
    assert answer(native, moved) == P_ANSWER
    assert scan_runs(moved) == 1


@pytest.mark.parametrize("read_only", [False, True], ids=["writable", "read-only"])
def test_the_scanned_folder_seen_through_a_bind_mount_answers_without_a_rescan(native, tmp_path, read_only):
    project = scanned_project(native, tmp_path / "proj", ONLY_P)
    with bind_view(project, tmp_path / "view", read_only=read_only) as view:
        assert answer(native, view) == P_ANSWER
    assert scan_runs(project) == 1


def cp_a_of_the_project(native, tmp_path):
    project = scanned_project(native, tmp_path / "proj", ONLY_P)
    subprocess.run(["cp", "-a", project, tmp_path / "copy"], check=True)
    return tmp_path / "copy", None


def index_into_the_same_files(native, tmp_path):
    return other_folder_with_the_index(native, tmp_path, ONLY_P)[1], None


def index_into_other_files(native, tmp_path):
    # The first walked file the index lacks is named, before any stored path found missing.
    return other_folder_with_the_index(native, tmp_path, ONLY_S)[1], "stale: 'only_s.py' is not in the index"


@pytest.mark.parametrize(
    "make_copy", [cp_a_of_the_project, index_into_the_same_files, index_into_other_files], ids=lambda f: f.__name__
)
def test_a_read_only_copy_compares_its_files_with_the_index(native, tmp_path, make_copy):
    copy, tail = make_copy(native, tmp_path)
    runs = scan_runs(copy)
    with bind_view(copy, tmp_path / "ro") as view:
        vurav = native.Vurav(str(view))
        # Each query compares: the index stays another folder's.
        for _ in range(2):
            if tail is None:
                assert names(vurav.search("marker")) == P_ANSWER
            else:
                with pytest.raises(RuntimeError) as raised:
                    vurav.search("marker")
                index = view / ".tovik" / "atlas.sqlite"
                assert str(raised.value) == (
                    f"Database error: ensure_indexed: the index '{index}' is read-only and {tail}"
                )
        del vurav
    assert scan_runs(copy) == runs
    # Where it can be written, the copy rescans and answers for its own files.
    assert answer(native, copy) == (P_ANSWER if tail is None else S_ANSWER)
    assert scan_runs(copy) == runs + 1
