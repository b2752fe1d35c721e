"""A search that rescans holds its index's write lock when another process renames a file of its own
over the index's name. The search's commit removes the journal it wrote, which belongs to the file it
has open and not to the one that took the name: left there, it would be played into that file at its
first open, rolling back rows the search never wrote."""

import fcntl
import json
import os
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import time

import pytest

from conftest import backdate, write_files
from test_hard_link_copies import CHILD_TIMEOUT_S, replace_like_an_editor, tagged_files

FILES, FUNCTIONS = 300, 40
# Caught at most once in a few rounds even on a fast machine; each round is a new project.
ROUNDS = 10

SEARCH = "import json, sys, tovik_native; print(json.dumps(len(tovik_native.Vurav(sys.argv[1]).search('x'))))"

# SQLite's lock bytes in the database file: EXCLUSIVE is a write lock on the SHARED range.
SHARED_FIRST, SHARED_SIZE = 0x40000000 + 2, 510


def exclusive_holder(fd):
    """The process holding a write lock on the SHARED range of the file open at `fd`, or None."""
    asked = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, SHARED_FIRST, SHARED_SIZE, 0)
    kind, _, _, _, pid = struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, asked))
    return pid if kind == fcntl.F_WRLCK else None


def stopped(pid):
    """Whether the process is stopped; bounded by CHILD_TIMEOUT_S after a SIGSTOP."""
    deadline = time.monotonic() + CHILD_TIMEOUT_S
    while True:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        if state in ("T", "t", "Z"):
            return state != "Z"
        assert time.monotonic() < deadline, "the child never stopped"


def stop_while_writing(child, db):
    """Stops `child` while it holds the EXCLUSIVE lock on `db` with its journal beside it; False when
    it ended first (its write ran too fast to be caught)."""
    journal = str(db) + "-journal"
    fd = os.open(db, os.O_RDONLY)
    try:
        while child.poll() is None:
            if exclusive_holder(fd) != child.pid:
                continue
            child.send_signal(signal.SIGSTOP)
            if stopped(child.pid) and exclusive_holder(fd) == child.pid and os.path.exists(journal):
                return True
            child.send_signal(signal.SIGCONT)
        return False
    finally:
        os.close(fd)


def search_caught_writing(native, proj, meanwhile, scanned=lambda db: None):
    """Scans a new project at `proj` (then calls `scanned(db)`), edits every file, and starts a
    search that rescans; while the
    search holds the index's EXCLUSIVE lock with its journal beside it, stopped, calls
    `meanwhile(db)`, then lets it go on. The search's (returncode, out, err) once it ended; None where
    its write ran too fast to be caught."""
    backdate(write_files(proj, tagged_files("p", FILES, FUNCTIONS)))
    assert native.Vurav(str(proj)).scan()["files_scanned"] == FILES
    db = proj / ".tovik" / "atlas.sqlite"
    scanned(db)
    for name, text in tagged_files("p", FILES, FUNCTIONS, extra=True).items():
        replace_like_an_editor(proj / name, text)
    searching = subprocess.Popen([sys.executable, "-c", SEARCH, str(proj)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    try:
        caught = stop_while_writing(searching, db)
        if caught:
            meanwhile(db)
            searching.send_signal(signal.SIGCONT)
        out, err = searching.communicate(timeout=CHILD_TIMEOUT_S)
    finally:
        searching.kill()
        searching.wait()
    return (searching.returncode, out, err) if caught else None


def test_a_commit_under_way_removes_its_own_journal_not_leaving_it_to_a_file_renamed_over_its_name(native, tmp_path):
    for round in range(ROUNDS):
        proj = tmp_path / str(round)
        # The file that takes the name: the index as the scan left it, with a row of its own.
        rebuilt = tmp_path / f"rebuilt-{round}.sqlite"

        def rebuild(db):
            shutil.copyfile(db, rebuilt)
            with sqlite3.connect(rebuilt) as copy:
                copy.execute("INSERT INTO metadata (key, value) VALUES ('rebuilt_marker', 'kept')")
            copy.close()

        ended = search_caught_writing(native, proj, lambda db: os.rename(rebuilt, db), scanned=rebuild)
        if ended is None:
            continue
        returncode, out, err = ended
        db = proj / ".tovik" / "atlas.sqlite"
        assert returncode == 0, err
        assert isinstance(json.loads(out), int)
        assert not os.path.exists(str(db) + "-journal")
        with sqlite3.connect(db) as index:
            assert index.execute("SELECT value FROM metadata WHERE key = 'rebuilt_marker'").fetchall() == [("kept",)]
            assert index.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        index.close()
        # The project's edits are where its name leads, by the search's write or by a scan of this one.
        found = native.Vurav(str(proj)).search("extra_p_", 10**6)
        assert sorted(h["qualified_name"] for h in found) == sorted(f"m{i}.extra_p_{i}" for i in range(FILES))
        return
    pytest.fail(f"no write of the search was caught under way in {ROUNDS} rounds")


def test_a_commit_whose_journal_a_copy_linked_meanwhile_leaves_no_journal_to_undo_it(native, tmp_path):
    """`cp -al` of the project while a search's rescan writes links the index and its journal into
    the copy. The commit deletes the journal under its own name and empties it first, so that the
    copy, once its name is the index file's last, reads the rows the search committed, never the
    rows before."""
    for round in range(ROUNDS):
        copy = tmp_path / f"copy-{round}" / ".tovik"

        def link_into_copy(db):
            copy.mkdir(parents=True)
            os.link(db, copy / "atlas.sqlite")
            os.link(str(db) + "-journal", copy / "atlas.sqlite-journal")

        ended = search_caught_writing(native, tmp_path / str(round), link_into_copy)
        if ended is None:
            continue
        returncode, _, err = ended
        assert returncode == 0, err
        assert not os.path.exists(tmp_path / str(round) / ".tovik" / "atlas.sqlite-journal")
        # The search gave the project's name a file of its own once it found the index linked: the
        # copy's name is the last of the file the search committed to.
        assert os.stat(copy / "atlas.sqlite").st_nlink == 1
        # Python's sqlite3 plays back any hot journal it finds beside the file.
        with sqlite3.connect(copy / "atlas.sqlite") as index:
            assert index.execute("PRAGMA integrity_check").fetchone() == ("ok",)
            extra = index.execute("SELECT count(*) FROM artifacts WHERE symbol_name LIKE 'extra_p_%'").fetchone()
        index.close()
        assert extra == (FILES,)
        return
    pytest.fail(f"no write of the search was caught under way in {ROUNDS} rounds")
