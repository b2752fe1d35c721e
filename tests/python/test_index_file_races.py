"""Another process changing the index under the engine: `.tovik` exchanged with a link to a folder
elsewhere while engines open and scan, and the database file truncated or rewritten in place while
an engine reads it. Either may make calls fail, but nothing outside the project may be created or
changed, the project's index must stay whole, and the reading process must not be killed.

The races run a few seconds each; TOVIK_RACE_SECONDS makes them run longer."""

import hashlib
import os
import sqlite3
import stat
import subprocess
import sys
import textwrap
import time

import pytest

RACE_SECONDS = float(os.environ.get("TOVIK_RACE_SECONDS", "3"))

# Exchanges two names atomically (renameat2 with RENAME_EXCHANGE) until the stop file appears,
# then leaves the first name where it started; prints how many exchanges it made.
EXCHANGER = textwrap.dedent(
    """
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    AT_FDCWD, RENAME_EXCHANGE = -100, 2
    first, second, stop = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), sys.argv[3]

    def exchange():
        if libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0:
            raise OSError(ctypes.get_errno(), "renameat2")

    print("exchanging", flush=True)
    count = 0
    while not os.path.exists(stop):
        exchange()
        count += 1
    if count % 2:
        exchange()
        count += 1
    print(count, flush=True)
    """
)


def project_files(modules, functions):
    return {
        f"pkg/mod_{m}.py": "import os\n" + "".join(f"def func_{m}_{f}(a, b):\n    return a + b\n" for f in range(functions))
        for m in range(modules)
    }


def snapshot(folder):
    """Every entry below `folder` with its mode and a digest of its bytes (a link with its target)."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                seen[path] = ("link", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    seen[path] = (oct(stat.S_IMODE(st.st_mode)), hashlib.sha256(f.read()).hexdigest())
            else:
                seen[path] = (oct(stat.S_IMODE(st.st_mode)), None)
    return seen


@pytest.mark.parametrize("db_filename", ["atlas.sqlite", "tool.sh"])
def test_index_folder_exchanged_with_a_link_keeps_writes_inside(native, make_project, tmp_path, db_filename):
    outside = tmp_path / "outside"
    outside.mkdir()
    tool = outside / "tool.sh"
    tool.write_text("#!/bin/sh\necho hi\n")
    tool.chmod(0o755)
    before = snapshot(outside)

    root = make_project(project_files(20, 10))
    (root / ".tovik").mkdir()
    (root / ".tovik" / "config.toml").write_text(f'[atlas]\ndb_filename = "{db_filename}"\n')
    native.Vurav(str(root)).scan()
    link = root / "elsewhere"
    link.symlink_to(outside, target_is_directory=True)

    stop = tmp_path / "stop"
    exchanger = subprocess.Popen([sys.executable, "-c", EXCHANGER, str(root / ".tovik"), str(link), str(stop)],
                                 stdout=subprocess.PIPE, text=True)
    try:
        assert exchanger.stdout.readline().strip() == "exchanging"
        scans = failures = 0
        deadline = time.monotonic() + RACE_SECONDS
        while time.monotonic() < deadline:
            try:
                native.Vurav(str(root)).scan()
                scans += 1
            except RuntimeError:
                failures += 1
    finally:
        stop.touch()
        exchanges, _ = exchanger.communicate(timeout=60)
    assert exchanger.returncode == 0
    print(f"{db_filename}: {int(exchanges)} exchanges, {scans} scans, {failures} failed calls")

    assert not (root / ".tovik").is_symlink() and link.is_symlink()
    assert snapshot(outside) == before
    with sqlite3.connect(root / ".tovik" / db_filename) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    db.close()
    # The index is still the project's own and usable once the other process has stopped.
    assert native.Vurav(str(root)).scan()["files_scanned"] == 20
