"""Another process changing the index under the engine: `.tovik` exchanged with a link to a folder
elsewhere while engines open and scan, the database file exchanged with a FIFO or a device, the
database file truncated or rewritten in place while an engine reads it, the index switched to
WAL mode with its `-shm` file cut short, and processes opening both names of an index copied with
hard links at once (each project must end with a file of its own). Any of them may make calls fail, but nothing outside the
project may be created or changed, no FIFO or device may be opened, the project's index must stay
whole and writable once the other process stops, and the reading process must not be killed.

The races run a few seconds each; TOVIK_RACE_SECONDS makes them run longer."""

import contextlib
import hashlib
import json
import os
import sqlite3
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from test_non_regular_files import watch_node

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


@contextlib.contextmanager
def exchanging(first, second, tmp_path):
    """Runs EXCHANGER on the two names for the body of the with; the list it yields receives the
    number of exchanges made, once they have stopped."""
    stop = tmp_path / "stop"
    exchanger = subprocess.Popen([sys.executable, "-c", EXCHANGER, str(first), str(second), str(stop)],
                                 stdout=subprocess.PIPE, text=True)
    made = []
    try:
        assert exchanger.stdout.readline().strip() == "exchanging"
        yield made
    finally:
        stop.touch()
        exchanges, _ = exchanger.communicate(timeout=60)
    assert exchanger.returncode == 0
    made.append(int(exchanges))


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

    scans = failures = 0
    with exchanging(root / ".tovik", link, tmp_path) as exchanges:
        deadline = time.monotonic() + RACE_SECONDS
        while time.monotonic() < deadline:
            try:
                native.Vurav(str(root)).scan()
                scans += 1
            except RuntimeError:
                failures += 1
    print(f"{db_filename}: {exchanges[0]} exchanges, {scans} scans, {failures} failed calls")

    assert not (root / ".tovik").is_symlink() and link.is_symlink()
    assert snapshot(outside) == before
    with sqlite3.connect(root / ".tovik" / db_filename) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    db.close()
    # The index is still the project's own and usable once the other process has stopped.
    assert native.Vurav(str(root)).scan()["files_scanned"] == 20


# Objects kept alive at once by the exchange race, well below the process's descriptor limit.
MAX_OBJECTS = 300

SWAPPED_NODES = {
    "fifo": lambda path: os.mkfifo(path, 0o600),
    # The numbers of /dev/null: harmless, and the watch tells whether it was opened at all.
    "character_device": lambda path: os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3)),
}


@pytest.mark.parametrize("kind", SWAPPED_NODES)
def test_database_exchanged_with_a_fifo_or_device_is_never_opened_nor_left_read_only(native, make_project, tmp_path,
                                                                                      kind):
    root = make_project(project_files(10, 5))
    native.Vurav(str(root)).scan()
    db, spare = root / ".tovik" / "atlas.sqlite", root / ".tovik" / "spare"
    try:
        SWAPPED_NODES[kind](spare)
    except OSError as e:
        pytest.skip(f"no {kind} can be made here: {e}")
    seen = watch_node(str(spare))

    # The name is judged and then opened: exchanged in between, a read-write open refused on the
    # node must not end in a read-only open of the database the name holds again a moment later.
    objects, refused, failed_scans = [], 0, 0
    with exchanging(db, spare, tmp_path) as exchanges:
        deadline = time.monotonic() + RACE_SECONDS
        while time.monotonic() < deadline and len(objects) < MAX_OBJECTS:
            try:
                objects.append(native.Vurav(str(root)))
            except RuntimeError:
                refused += 1
                continue
            try:
                objects[-1].scan()
            except RuntimeError:
                failed_scans += 1
    print(f"{kind}: {exchanges[0]} exchanges, {len(objects)} objects made, {refused} refused, "
          f"{failed_scans} scans failed during the race")

    assert seen() == []
    assert stat.S_ISREG(os.lstat(db).st_mode) and not stat.S_ISREG(os.lstat(spare).st_mode)
    assert objects, "no object was made while the names were exchanged"
    # The other process has stopped: every object writes again.
    failures = {}
    for v in objects:
        try:
            v.scan()
        except RuntimeError as e:
            failures[str(e)] = failures.get(str(e), 0) + 1
    assert failures == {}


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


def journal_mode(db_path):
    with sqlite3.connect(db_path) as db:
        mode = db.execute("PRAGMA journal_mode").fetchone()[0]
    db.close()
    return mode


def switch_to_wal(db_path):
    with sqlite3.connect(db_path, timeout=30) as db:
        assert db.execute("PRAGMA journal_mode = WAL").fetchone() == ("wal",)
    db.close()


# Leaves the index in WAL mode with one more artifact committed to the -wal file only: the process
# ends without closing, as a program that crashed would, so nothing is copied into the database.
WAL_LEFT_BEHIND = textwrap.dedent(
    """
    import os, sqlite3, sys
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA wal_autocheckpoint = 0")
    db.execute("INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, "
               "line_end) VALUES ('only_in_wal', 'gone.only_in_wal', 'function', 'gone.py', 'gone', 1, 2)")
    os._exit(0)
    """
)


@pytest.mark.parametrize("left_behind", ["switched", "log_with_rows", "stray_log"])
def test_index_switched_to_wal_is_set_back_on_open(native, make_project, left_behind):
    root = make_project(project_files(3, 2))
    (root / ".tovik").mkdir()
    (root / ".tovik" / "config.toml").write_text("[atlas]\nauto_scan_on_first_search = false\n")
    native.Vurav(str(root)).scan()
    db = root / ".tovik" / "atlas.sqlite"
    if left_behind == "switched":
        switch_to_wal(db)
        expected_count = 6
    elif left_behind == "stray_log":
        # SQLite opens a -wal file it finds beside a database in rollback mode too.
        (root / ".tovik" / "atlas.sqlite-wal").write_bytes(b"not a log" * 100)
        expected_count = 6
    else:
        subprocess.run([sys.executable, "-c", WAL_LEFT_BEHIND, str(db)], check=True, timeout=60)
        assert (root / ".tovik" / "atlas.sqlite-wal").stat().st_size > 0
        expected_count = 7

    v = native.Vurav(str(root))
    assert journal_mode(db) == "delete"
    assert not (root / ".tovik" / "atlas.sqlite-wal").exists()
    assert v.count() == expected_count
    assert [h["qualified_name"] for h in v.search("func_1_1")] == ["pkg.mod_1.func_1_1"]
    assert v.scan()["artifacts_found"] == 6


def test_index_held_in_wal_mode_by_another_program_is_refused_with_a_clear_error(native, make_project, run_python):
    root = make_project(project_files(2, 2))
    native.Vurav(str(root)).scan()
    db = root / ".tovik" / "atlas.sqlite"
    holder = sqlite3.connect(db)
    try:
        assert holder.execute("PRAGMA journal_mode = WAL").fetchone() == ("wal",)
        holder.execute("SELECT count(*) FROM artifacts").fetchone()
        # In a child, so that a signal would show as its exit status.
        done = run_python(
            f"""
            import tovik_native
            try:
                tovik_native.Vurav({str(root)!r})
            except RuntimeError as e:
                print(e)
            """
        )
    finally:
        holder.close()
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        "Database error: journal_mode: the index database was switched to WAL journal mode by another program "
        "and could not be set back to the rollback journal: database is locked"
    )
    # Once that program has let go, the index opens and is set back.
    assert native.Vurav(str(root)).count() == 4
    assert journal_mode(db) == "delete"


# Searches through one engine, opened before the index is switched, until the stop file appears.
# Prints the number of calls, of failed calls and of wrong answers; the failures by message on stderr.
WAL_READER = textwrap.dedent(
    """
    import os, sys, tovik_native
    root, stop = sys.argv[1], sys.argv[2]
    v = tovik_native.Vurav(root)
    print("reading", flush=True)
    calls = failures = wrong = 0
    messages = {}
    while not os.path.exists(stop):
        calls += 1
        try:
            if [h["qualified_name"] for h in v.search("func_7_3", 10)] != ["pkg.mod_7.func_7_3"]:
                wrong += 1
        except RuntimeError as e:
            failures += 1
            messages[str(e)] = messages.get(str(e), 0) + 1
    wrong += [h["qualified_name"] for h in v.search("func_7_3", 10)] != ["pkg.mod_7.func_7_3"]
    print(calls, failures, wrong, flush=True)
    for message, n in messages.items():
        print(n, message, file=sys.stderr)
    """
)


def test_index_switched_to_wal_under_a_reader_with_shm_cut_short_gives_no_signal(native, make_project, tmp_path):
    root = make_project(project_files(20, 5))
    (root / ".tovik").mkdir()
    (root / ".tovik" / "config.toml").write_text("[atlas]\nauto_scan_on_first_search = false\n")
    native.Vurav(str(root)).scan()
    db = root / ".tovik" / "atlas.sqlite"
    shm = root / ".tovik" / "atlas.sqlite-shm"

    stop = tmp_path / "stop"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    reader = subprocess.Popen([sys.executable, "-c", WAL_READER, str(root), str(stop)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
    switches = cuts = 0
    try:
        assert reader.stdout.readline().strip() == "reading"
        deadline = time.monotonic() + RACE_SECONDS
        while time.monotonic() < deadline and reader.poll() is None:
            switch_to_wal(db)
            switches += 1
            for _ in range(15):
                try:
                    os.truncate(shm, 0)
                    cuts += 1
                except FileNotFoundError:
                    pass
                time.sleep(0.001)
    finally:
        stop.touch()
        out, err = reader.communicate(timeout=120)
    assert reader.returncode == 0, f"reader ended with {reader.returncode} after {switches} switches: {err}"
    calls, failures, wrong = map(int, out.split())
    print(f"{switches} switches to WAL, {cuts} cuts of -shm, {calls} calls, {failures} failed\n{err}")
    assert wrong == 0
    assert calls > failures
    # A call that met the index in WAL mode failed as a read SQLite refuses, never otherwise.
    for line in err.splitlines():
        assert line.split(" ", 1)[1].endswith(": unable to open database file"), line
    assert journal_mode(db) == "delete"


# Opens the project's index once the start file appears, scans, and prints, as JSON, the count it
# answers and the inode its index has then, or the error.
LINKED_OPENER = textwrap.dedent(
    """
    import json, os, sys, time, tovik_native
    root, start = sys.argv[1], sys.argv[2]
    while not os.path.exists(start):
        time.sleep(0.001)
    try:
        v = tovik_native.Vurav(root)
        v.scan()
        count = v.count()
        print(json.dumps(["ok", count, os.stat(os.path.join(root, ".tovik", "atlas.sqlite")).st_ino]))
    except RuntimeError as e:
        print(json.dumps(["error", str(e)]))
    """
)


def test_processes_opening_both_names_of_a_linked_index_at_once_each_end_with_a_file_of_their_own(
        native, make_project, tmp_path):
    proj = make_project(project_files(5, 4))
    (proj / ".tovik").mkdir()
    (proj / ".tovik" / "config.toml").write_text("[atlas]\nauto_scan_on_first_search = false\n")
    native.Vurav(str(proj)).scan()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    rounds = 0
    deadline = time.monotonic() + RACE_SECONDS
    while rounds == 0 or time.monotonic() < deadline:
        snap, start = tmp_path / f"snap{rounds}", tmp_path / f"start{rounds}"
        subprocess.run(["cp", "-al", str(proj), str(snap)], check=True, timeout=60)
        roots = [proj, snap] * 3
        openers = [subprocess.Popen([sys.executable, "-c", LINKED_OPENER, str(root), str(start)],
                                    stdout=subprocess.PIPE, text=True, env=env) for root in roots]
        start.touch()
        answers = [json.loads(opener.communicate(timeout=120)[0]) for opener in openers]
        assert [a[:2] for a in answers] == [["ok", 20]] * len(roots), answers
        own = {root: os.lstat(root / ".tovik" / "atlas.sqlite") for root in (proj, snap)}
        assert own[proj].st_ino != own[snap].st_ino and own[proj].st_nlink == own[snap].st_nlink == 1
        assert not [n for root in (proj, snap) for n in os.listdir(root / ".tovik") if ".new-index-" in n]
        rounds += 1
    print(f"{rounds} rounds of {len(roots)} processes")
    # Each index is whole and its project's own: a scan of one leaves the other as it was.
    (proj / "pkg" / "mod_0.py").unlink()
    assert native.Vurav(str(proj)).scan()["artifacts_found"] == 16
    assert native.Vurav(str(snap)).count() == 20
