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


# Reads through one long-lived engine until the stop file appears; failed calls are counted, not
# fatal. Prints the number of calls and of failures.
READER = textwrap.dedent(
    """
    import os, sys, tovik_native
    root, stop = sys.argv[1], sys.argv[2]
    v = tovik_native.Vurav(root)
    print("reading", flush=True)
    calls = failures = 0
    while not os.path.exists(stop):
        for call in (lambda: v.search("func", 100000), lambda: v.search("nothing_matches", 10), v.count):
            calls += 1
            try:
                call()
            except RuntimeError:
                failures += 1
    print(calls, failures, flush=True)
    """
)


def test_index_file_truncated_or_rewritten_under_a_reader_gives_errors_not_a_signal(native, make_project, tmp_path):
    root = make_project(project_files(200, 30))
    (root / ".tovik").mkdir()
    (root / ".tovik" / "config.toml").write_text("[atlas]\nauto_scan_on_first_search = false\n")
    native.Vurav(str(root)).scan()
    db = root / ".tovik" / "atlas.sqlite"
    original = db.read_bytes()
    assert len(original) > 1_000_000

    stop = tmp_path / "stop"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    reader = subprocess.Popen([sys.executable, "-c", READER, str(root), str(stop)], stdout=subprocess.PIPE,
                              text=True, env=env)
    rewrites = 0
    try:
        assert reader.stdout.readline().strip() == "reading"
        deadline = time.monotonic() + RACE_SECONDS
        with open(db, "r+b") as f:
            while time.monotonic() < deadline and reader.poll() is None:
                # Shorter than it was, then back to whole, then the same size with other bytes.
                for size, content in ((0, b""), (len(original) // 3, original[: len(original) // 3]),
                                      (len(original), original), (len(original), b"\x5a" * len(original)),
                                      (len(original), original)):
                    f.seek(0)
                    f.write(content)
                    f.truncate(size)
                    f.flush()
                    time.sleep(0.002)
                rewrites += 1
    finally:
        stop.touch()
        out, _ = reader.communicate(timeout=60)
    assert reader.returncode == 0, f"reader ended with {reader.returncode} after {rewrites} rewrites"
    calls, failures = map(int, out.split())
    print(f"{rewrites} rewrites, {calls} calls, {failures} failed")
    assert calls > 0
