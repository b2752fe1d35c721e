"""A project copied with hard links (`cp -al`, as a quick snapshot or `rsync --link-dest` makes) has
its index database under two names. Neither is written through nor read: the name an object opens
gets a new empty index, which its first query fills with a scan, and each project answers its own
definitions after its own edits; the file under the other name keeps its bytes, mode and owner. A
write that never committed is never answered, whichever name opens first. Where the folder cannot
be written, or another process keeps its turn, no file can be made and the linked file is not used
at all."""

import contextlib
import fcntl
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import backdate, stopped_after_its_walk, write_files

# Bounds every child interpreter of these tests; none comes near it.
CHILD_TIMEOUT_S = 120

MODULES = 3


def definitions(tag):
    return {f"m{i}.py": f"def {tag}_{i}():\n    return {i}\n" for i in range(MODULES)}


def replace_like_an_editor(path, text):
    """Writes a new file beside `path` and renames it over, as editors save."""
    spare = path.with_name(path.name + ".swp")
    spare.write_text(text)
    os.rename(spare, path)


def answered(v):
    """Every definition the index holds ("_" matches any name in a search)."""
    return sorted(h["qualified_name"] for h in v.search("_", 100))


def file_state(path):
    st = os.lstat(path)
    return path.read_bytes(), st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns


def copy_with_hard_links(source, target):
    subprocess.run(["cp", "-al", str(source), str(target)], check=True, timeout=60)


@pytest.mark.parametrize("live", [False, True], ids=["objects_made_after_the_copy", "object_alive_across_the_copy"])
def test_copy_made_with_hard_links_answers_its_own_definitions(native, make_project, live):
    proj = backdate(make_project(definitions("base")))
    first = native.Vurav(str(proj))
    assert first.scan()["artifacts_found"] == MODULES
    snap = proj.parent / "snap"
    copy_with_hard_links(proj, snap)
    db, snap_db = proj / ".tovik" / "atlas.sqlite", snap / ".tovik" / "atlas.sqlite"
    assert os.stat(db).st_nlink == 2
    before = file_state(db)

    objects = {"snap": native.Vurav(str(snap))}
    for name in definitions("snap"):
        replace_like_an_editor(snap / name, definitions("snap")[name])
    assert objects["snap"].scan()["artifacts_found"] == MODULES
    # The snapshot went on in a file of its own; the original's file is as the copy left it.
    assert file_state(db) == before
    assert os.stat(db).st_nlink == 1 and os.stat(snap_db).st_nlink == 1

    objects["proj"] = first if live else native.Vurav(str(proj))
    for name in definitions("proj"):
        replace_like_an_editor(proj / name, definitions("proj")[name])
    assert objects["proj"].scan()["artifacts_found"] == MODULES

    for tag, root in (("proj", proj), ("snap", snap)):
        want = [f"m{i}.{tag}_{i}" for i in range(MODULES)]
        assert answered(objects[tag]) == want
        assert answered(native.Vurav(str(root))) == want
    assert os.stat(db).st_ino != os.stat(snap_db).st_ino
    assert sorted(os.listdir(proj / ".tovik")) == sorted(os.listdir(snap / ".tovik"))
    assert not [n for n in os.listdir(proj / ".tovik") + os.listdir(snap / ".tovik") if ".new-index-" in n]


def test_link_made_under_a_live_object_leaves_the_other_name_alone(native, make_project, tmp_path):
    proj = backdate(make_project(definitions("base")))
    v = native.Vurav(str(proj))
    v.scan()
    db = proj / ".tovik" / "atlas.sqlite"
    kept = tmp_path / "kept.sqlite"
    os.link(db, kept)
    before = file_state(kept)

    assert answered(v) == [f"m{i}.base_{i}" for i in range(MODULES)]
    replace_like_an_editor(proj / "m0.py", "def proj_0():\n    return 0\n")
    assert v.scan()["artifacts_found"] == MODULES
    assert answered(v) == ["m0.proj_0", "m1.base_1", "m2.base_2"]
    assert file_state(kept) == before
    assert os.stat(kept).st_nlink == 1 and os.stat(db).st_nlink == 1


@pytest.fixture
def read_only_bind(tmp_path):
    """Makes a folder read-only through a bind mount of itself; skipped where no mount may be made."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting needs root and mount(8)")
    mounted = []

    def make(folder):
        for args in (["mount", "--bind", str(folder), str(folder)],
                     ["mount", "-o", "remount,bind,ro", str(folder)]):
            done = subprocess.run(args, capture_output=True, text=True)
            if done.returncode != 0:
                if mounted:
                    subprocess.run(["umount", str(folder)], check=True)
                    mounted.clear()
                pytest.skip(f"no read-only bind mount can be made here: {done.stderr.strip()}")
            if not mounted:
                mounted.append(folder)
    yield make
    for folder in mounted:
        subprocess.run(["umount", str(folder)], check=True)


def test_linked_index_in_a_folder_that_cannot_be_written_is_refused_and_left(native, make_project, read_only_bind):
    proj = backdate(make_project(definitions("base")))
    native.Vurav(str(proj)).scan()
    snap = proj.parent / "snap"
    copy_with_hard_links(proj, snap)
    db = snap / ".tovik" / "atlas.sqlite"
    before = file_state(db)
    read_only_bind(snap)

    with pytest.raises(RuntimeError) as raised:
        native.Vurav(str(snap))
    assert str(raised.value) == (
        f"Database error: open: unable to open database file: {db} has more than one link and no file of its "
        "own can be made for it: Read-only file system (os error 30)")
    assert file_state(db) == before and os.stat(db).st_nlink == 2
    # The original, whose folder can be written, gets a new index, which its first query fills.
    assert answered(native.Vurav(str(proj))) == [f"m{i}.base_{i}" for i in range(MODULES)]
    assert file_state(db) == before and os.stat(db).st_nlink == 1


def test_new_files_nobody_holds_are_removed_while_no_process_has_the_folders_turn(native, make_project):
    """A process killed while it gave a linked index a new file leaves that file, whose id may be a
    live process's by then (this one's, say) or one of another PID namespace's (1); the next object
    that does the same, and the next scan, remove it with its journal. While another process has the
    folder's turn, a scan leaves them all. (A file its maker holds while it waits holds up every open
    instead, and is kept.)"""
    ended = subprocess.Popen(["true"])
    ended.wait()
    proj = backdate(make_project(definitions("proj")))
    native.Vurav(str(proj)).scan()
    tovik = proj / ".tovik"
    # The copies an earlier version made, and their journals, go by their maker's end.
    left = [f"atlas.sqlite.new-index-{ended.pid}-0", f"atlas.sqlite.new-index-{ended.pid}-1",
            f"atlas.sqlite.new-index-{ended.pid}-1-journal", f"atlas.sqlite.new-index-{os.getpid()}-8",
            f"atlas.sqlite.new-index-{os.getpid()}-9-journal",
            "atlas.sqlite.new-index-1-0", f"atlas.sqlite.own-copy-{ended.pid}-0",
            f"atlas.sqlite.own-copy-{ended.pid}-0-journal"]
    unrelated = f"other.sqlite.new-index-{ended.pid}-0"
    new_files = lambda: sorted(n for n in os.listdir(tovik) if ".new-index-" in n or ".own-copy-" in n)
    for step in ("scan while the turn is had", "linked open", "scan"):
        for name in left + [unrelated]:
            (tovik / name).write_bytes(b"")
        if step == "linked open":
            os.link(tovik / "atlas.sqlite", tovik / "elsewhere")
            assert answered(native.Vurav(str(proj))) == [f"m{i}.proj_{i}" for i in range(MODULES)]
            os.unlink(tovik / "elsewhere")
        elif step == "scan":
            native.Vurav(str(proj)).scan()
        else:
            # Made first: an open waits for the turn too.
            v = native.Vurav(str(proj))
            turn = os.open(tovik, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(turn, fcntl.LOCK_EX)
                v.scan()
            finally:
                os.close(turn)
            assert new_files() == sorted(left + [unrelated]), step
            continue
        assert new_files() == [unrelated], step


# ---------------------------------------------------------------------------------------------
# A write that never committed

FUNCTIONS = 1000

# Begins a write that spills into the database file (a cache of 5 pages), deleting half the rows
# and changing the rest, and ends the process without committing: its journal is left hot.
UNCOMMITTED_WRITE = """
    import os, sqlite3, sys
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("PRAGMA cache_size = 5")
    db.execute("BEGIN")
    db.execute("DELETE FROM artifacts WHERE id % 2 = 0")
    db.execute("UPDATE artifacts SET docstring = 'uncommitted'")
    os._exit(0)
    """


def many_definitions(tag):
    per_file = 100
    return {f"m{i}.py": "".join(f"def {tag}_{i}_{j}():\n    return {j}\n\n" for j in range(per_file))
            for i in range(FUNCTIONS // per_file)}


def integrity(root):
    with sqlite3.connect(f"file:{root / '.tovik' / 'atlas.sqlite'}?mode=ro", uri=True) as db:
        result = db.execute("PRAGMA integrity_check").fetchone()[0]
    db.close()
    return result


def answered_tags(v):
    """The tags (the first part of each name) of every definition the index holds."""
    return {h["qualified_name"].split(".")[1].split("_")[0] for h in v.search("_", 10 * FUNCTIONS)}


def copy_with_its_journal(proj, other):
    copy_with_hard_links(proj, other)


def database_alone(proj, other):
    """The database alone linked into another project; its journal stays beside the first name."""
    other.mkdir()
    for name, text in many_definitions("other").items():
        (other / name).write_text(text)
    backdate(other)
    (other / ".tovik").mkdir()
    os.link(proj / ".tovik" / "atlas.sqlite", other / ".tovik" / "atlas.sqlite")


# How the other name is made, and which name an object opens first. The first name to open gets a
# new index; the last one left holding the database with its own journal rolls the write back.
LAYOUTS = {
    "cp_al_copy_first": (copy_with_its_journal, ["other", "proj"]),
    "cp_al_original_first": (copy_with_its_journal, ["proj", "other"]),
    "database_alone_other_first": (database_alone, ["other", "proj"]),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_write_that_never_committed_is_never_answered(native, make_project, layout):
    link, order = LAYOUTS[layout]
    proj = backdate(make_project(many_definitions("proj")))
    assert native.Vurav(str(proj)).scan()["artifacts_found"] == FUNCTIONS
    db = proj / ".tovik" / "atlas.sqlite"
    subprocess.run([sys.executable, "-c", textwrap.dedent(UNCOMMITTED_WRITE), str(db)], check=True,
                   timeout=CHILD_TIMEOUT_S)
    assert os.path.getsize(str(db) + "-journal") > 0
    other = proj.parent / "other"
    link(proj, other)
    # The copy's files change after the copy: it must answer them, never the original's rows.
    if layout.startswith("cp_al"):
        for name, text in many_definitions("other").items():
            replace_like_an_editor(other / name, text)
        backdate(other)

    roots = {"proj": proj, "other": other}
    objects = {name: native.Vurav(str(roots[name])) for name in order}
    for name in order:
        v = objects[name]
        assert answered_tags(v) == {name}, name
        assert v.count() == FUNCTIONS, name
        assert v.scan()["artifacts_found"] == FUNCTIONS, name
        assert v.search(f"{name}_3_7", 5)[0]["qualified_name"] == f"m3.{name}_3_7", name
    for name in order:
        assert integrity(roots[name]) == "ok", name
        assert sorted(os.listdir(roots[name] / ".tovik")) == ["atlas.sqlite"], name
        assert os.stat(roots[name] / ".tovik" / "atlas.sqlite").st_nlink == 1, name


def test_a_journal_beside_a_linked_database_is_never_played_back_into_the_new_index(native, make_project):
    """The database linked alone into another project, opened first under the name beside its
    journal: that journal goes with the linked file and is removed, the name gets a new index, and
    the linked file, under the other name alone now, is neither read nor written."""
    proj = backdate(make_project(many_definitions("proj")))
    assert native.Vurav(str(proj)).scan()["artifacts_found"] == FUNCTIONS
    db = proj / ".tovik" / "atlas.sqlite"
    subprocess.run([sys.executable, "-c", textwrap.dedent(UNCOMMITTED_WRITE), str(db)], check=True,
                   timeout=CHILD_TIMEOUT_S)
    elsewhere = proj.parent / "elsewhere.sqlite"
    os.link(db, elsewhere)
    before = file_state(elsewhere)

    v = native.Vurav(str(proj))
    assert v.count() == 0
    assert answered_tags(v) == {"proj"} and v.count() == FUNCTIONS
    assert integrity(proj) == "ok"
    assert sorted(os.listdir(proj / ".tovik")) == ["atlas.sqlite"]
    assert file_state(elsewhere) == before and os.stat(elsewhere).st_nlink == 1


# ---------------------------------------------------------------------------------------------
# The folder's turn

# Opens the project at ROOT while another process keeps the turn of its `.tovik` folder, in one of
# the ways WAY names; prints what the open raised and whether the signal's handler ran.
OPEN_WHILE_TURN_IS_KEPT = """
    import json, os, signal, threading, tovik_native
    root, way = os.environ["ROOT"], os.environ["WAY"]
    handled = []
    v = tovik_native.Vurav(os.environ["LIVE"]) if os.environ.get("LIVE") else None
    # Made before the other process takes the turn, which an open waits for as well.
    print("made", flush=True)
    input()
    if v is not None:
        os.link(os.path.join(root, ".tovik", "atlas.sqlite"), os.path.join(root, "elsewhere.sqlite"))
    if way == "ctrl_c_from_a_thread":
        # Python's own Ctrl-C handling, also when this process was started with SIGINT ignored (as a
        # non-interactive shell starts its background jobs).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    elif way == "handler_raising":
        def raising(*_):
            handled.append(1)
            raise TimeoutError("from the handler")
        signal.signal(signal.SIGALRM, raising)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
    elif way == "handler_returning":
        signal.signal(signal.SIGALRM, lambda *_: handled.append(1))
        signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        v.count() if v is not None else tovik_native.Vurav(root)
        out = ["ok", None]
    except BaseException as e:
        out = [type(e).__name__, str(e)]
    print(json.dumps({"raised": out, "handled": len(handled)}))
    """

KEEPS_TURN = """
    import fcntl, os, sys, time
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("kept", flush=True)
    time.sleep(600)
    """


@pytest.mark.parametrize("way, live", [("waiting_out", False), ("ctrl_c_from_a_thread", False),
                                       ("ctrl_c_from_a_thread", True), ("handler_raising", True),
                                       ("handler_returning", False)])
def test_the_wait_for_the_folders_turn_ends(native, make_project, way, live):
    """Another process keeps the turn of the folder (stopped in a debugger, say): the wait lasts at
    most SQLite's busy timeout and then fails naming the folder, and a signal whose handler raises
    ends it at once with that exception; a handler that returns lets the wait go on."""
    proj = backdate(make_project(definitions("proj")))
    native.Vurav(str(proj)).scan()
    if not live:
        copy_with_hard_links(proj, proj.parent / "snap")
    opener = subprocess.Popen([sys.executable, "-c", textwrap.dedent(OPEN_WHILE_TURN_IS_KEPT)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env={**os.environ, "ROOT": str(proj), "WAY": way, **({"LIVE": str(proj)} if live else {})})
    keeper = None
    try:
        assert opener.stdout.readline() == "made\n"
        keeper = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KEEPS_TURN), str(proj / ".tovik")],
                                  stdout=subprocess.PIPE, text=True)
        assert keeper.stdout.readline() == "kept\n"
        printed, err = opener.communicate("go\n", timeout=CHILD_TIMEOUT_S)
    finally:
        opener.kill()
        opener.wait()
        if keeper is not None:
            keeper.kill()
            keeper.wait()
    assert opener.returncode == 0, err
    out = json.loads(printed)
    db = proj / ".tovik" / "atlas.sqlite"
    locked = ["RuntimeError", f"Database error: open: unable to open database file: {db} has more than one link and "
              f"no file of its own can be made for it: {proj / '.tovik'} is locked by another process"]
    expected = {"waiting_out": (locked, 0), "ctrl_c_from_a_thread": (["KeyboardInterrupt", ""], 0),
                "handler_raising": (["TimeoutError", "from the handler"], 1), "handler_returning": (locked, 1)}[way]
    assert (out["raised"], out["handled"]) == expected
    assert os.stat(db).st_nlink == 2 and not [n for n in os.listdir(proj / ".tovik") if ".new-index-" in n]


# Opens the project once told to and prints the count of its index.
COUNT_WHEN_TOLD = """
    import sys, tovik_native
    print("ready", flush=True)
    input()
    print(tovik_native.Vurav(sys.argv[1]).count(), flush=True)
    """


def wait_for_the_turn_awaited(child, folder):
    """Until `child` has `folder` open for its lock (not only as a path): it is then waiting for the
    folder's turn, which it can only take once the caller lets it go."""
    deadline = time.monotonic() + CHILD_TIMEOUT_S
    while child.poll() is None:
        for fd in os.listdir(f"/proc/{child.pid}/fd"):
            try:
                if os.readlink(f"/proc/{child.pid}/fd/{fd}") != str(folder):
                    continue
                with open(f"/proc/{child.pid}/fdinfo/{fd}") as info:
                    flags = int(next(line for line in info if line.startswith("flags:")).split()[1], 8)
            except (OSError, StopIteration):
                continue
            if not flags & os.O_PATH:
                return
        assert time.monotonic() < deadline, "the child never waited for the folder's turn"
        time.sleep(0.001)
    pytest.fail(f"the child ended before it waited for the folder's turn: {child.communicate()}")


def test_an_open_waits_while_another_process_gives_the_name_a_new_file(native, make_project):
    """Another process giving the name a new file has removed the journal of a write that never
    committed and not yet made its rename (the file's other names went meanwhile, so it has one
    link): an open in that moment waits for its turn and opens the new index, never the old file
    without its journal."""
    proj = backdate(make_project(many_definitions("proj")))
    assert native.Vurav(str(proj)).scan()["artifacts_found"] == FUNCTIONS
    db = proj / ".tovik" / "atlas.sqlite"
    subprocess.run([sys.executable, "-c", textwrap.dedent(UNCOMMITTED_WRITE), str(db)], check=True,
                   timeout=CHILD_TIMEOUT_S)
    opener = subprocess.Popen([sys.executable, "-c", textwrap.dedent(COUNT_WHEN_TOLD), str(proj)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert opener.stdout.readline() == "ready\n"
        turn = os.open(proj / ".tovik", os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(turn, fcntl.LOCK_EX)
            os.unlink(str(db) + "-journal")
            opener.stdin.write("go\n")
            opener.stdin.flush()
            wait_for_the_turn_awaited(opener, proj / ".tovik")
            made = proj / ".tovik" / "made"
            made.write_bytes(b"")
            os.rename(made, db)
        finally:
            os.close(turn)
        out, err = opener.communicate(timeout=CHILD_TIMEOUT_S)
    finally:
        opener.kill()
        opener.wait()
    assert (opener.returncode, out) == (0, "0\n"), err
    assert integrity(proj) == "ok"


# ---------------------------------------------------------------------------------------------
# Both names at once

WORKERS_PER_NAME = 6

# One of the processes on a name: once GO exists, it makes objects and scans, edits its own file,
# searches and counts, for a second and a half, checking that every answer is its project's; it
# prints how many calls it made, the errors, and the answers of the other project.
WORKER = """
    import json, os, sys, time, tovik_native
    root, tag, me, go = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    while not os.path.exists(go):
        time.sleep(0.001)
    calls, errors, foreign = 0, [], []
    def answers(hits):
        for h in hits:
            if not h["qualified_name"].split(".")[-1].startswith(tag + "_"):
                foreign.append(h["qualified_name"])
    end = time.monotonic() + 1.5
    round = 0
    while time.monotonic() < end:
        round += 1
        try:
            v = tovik_native.Vurav(root)
            answers(v.search("_", 1000))
            path = os.path.join(root, f"w{me}.py")
            with open(path + ".swp", "w") as f:
                f.write(f"def {tag}_w{me}_{round}():\\n    return {round}\\n")
            os.rename(path + ".swp", path)
            v.scan()
            answers(v.search(f"{tag}_w{me}_{round}", 5))
            answers(v.search("_", 1000))
            v.count()
            calls += 6
        except Exception as e:
            errors.append(f"{type(e).__name__}: {e}")
    print(json.dumps({"calls": calls, "errors": errors, "foreign": foreign}))
    """


def assert_every_call_answered_its_own_project(workers, *context):
    """Waits for worker processes that print {"calls", "errors", "foreign"}: each made calls, none
    failed, and none answered a name of the other project. Returns what they printed."""
    outs = []
    for worker in workers:
        out, err = worker.communicate(timeout=CHILD_TIMEOUT_S)
        assert worker.returncode == 0, err
        outs.append(json.loads(out))
    assert [o["errors"] for o in outs] == [[]] * len(outs), context
    assert [o["foreign"] for o in outs] == [[]] * len(outs), context
    assert all(o["calls"] > 0 for o in outs), context
    return outs


@pytest.mark.parametrize("hot_journal", [False, True], ids=["committed", "with_a_write_that_never_committed"])
def test_processes_on_both_names_of_a_copy_answer_their_own_project(native, make_project, tmp_path, hot_journal):
    """Right after `cp -al`, six processes on each name make objects, scan, edit and search while
    the names get their own indexes: no call fails, no answer comes from the other project, and
    both indexes end whole, each a file of its own."""
    files = {**definitions("proj"), **{f"w{k}.py": f"def proj_w{k}_0():\n    return 0\n" for k in range(WORKERS_PER_NAME)}}
    proj = backdate(make_project(files))
    assert native.Vurav(str(proj)).scan()["artifacts_found"] == len(files)
    if hot_journal:
        subprocess.run([sys.executable, "-c", textwrap.dedent(UNCOMMITTED_WRITE), str(proj / ".tovik" / "atlas.sqlite")],
                       check=True, timeout=CHILD_TIMEOUT_S)
    snap = proj.parent / "snap"
    copy_with_hard_links(proj, snap)
    for name, text in files.items():
        replace_like_an_editor(snap / name, text.replace("proj_", "snap_"))
    go = tmp_path / "go"
    workers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(WORKER), str(root), tag, str(k), str(go)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for tag, root in (("proj", proj), ("snap", snap)) for k in range(WORKERS_PER_NAME)]
    go.touch()
    outs = assert_every_call_answered_its_own_project(workers)
    print("calls", sum(o["calls"] for o in outs))
    for tag, root in (("proj", proj), ("snap", snap)):
        assert integrity(root) == "ok"
        assert os.stat(root / ".tovik" / "atlas.sqlite").st_nlink == 1
        v = native.Vurav(str(root))
        assert answered_tags(v) == {tag} and v.count() == len(files)


# ---------------------------------------------------------------------------------------------
# A call under way while another process gives its index's name a new file

ROUNDS = 20

# Process C: a search that rescans, with the engine's log on stderr, so that the test can stop it
# once its walk is done and it is about to parse and write. With "after_a_close", its object is
# opened just after another object closed while a read of this process kept a lock on the file,
# when SQLite keeps the closed connection's descriptor for a later open of the same file.
SEARCH_UNDER_WAY = """
    import json, os, sqlite3, sys, tovik_native
    root = sys.argv[1]
    tovik_native.init_logging("info")
    after_a_close = sys.argv[2:] == ["after_a_close"]
    if after_a_close:
        keeper = sqlite3.connect(os.path.join(root, ".tovik", "atlas.sqlite"), isolation_level=None)
        keeper.execute("BEGIN")
        keeper.execute("SELECT count(*) FROM sqlite_master").fetchone()
        tovik_native.Vurav(root).count()
    v = tovik_native.Vurav(root)
    if after_a_close:
        keeper.close()
    try:
        found = sorted(h["qualified_name"] for h in v.search("extra_", 10**6))
    except Exception as e:
        found = f"{type(e).__name__}: {e}"
    print(json.dumps(found))
    """

SCAN = "import sys, tovik_native; tovik_native.Vurav(sys.argv[1]).scan()"

# The first bytes of a journal that SQLite has synced: from then on it is hot to any connection
# without a lock on its database (before that they are zero).
JOURNAL_MAGIC = bytes.fromhex("d9d505f920a163d7")


def tagged_files(tag, count, functions, extra=False):
    return {f"m{i}.py": "".join(f"def {tag}_{i}_{j}():\n    return {j}\n\n" for j in range(functions))
            + (f"def extra_{tag}_{i}():\n    return 0\n" if extra else "")
            for i in range(count)}


class LogWatch:
    """Reads a child's stderr on a thread, keeping its lines."""

    def __init__(self, child):
        self.lines = []
        self.thread = threading.Thread(target=lambda: self.lines.extend(child.stderr), daemon=True)
        self.thread.start()

    def wait_for(self, child, text):
        """Until a line holds `text` or the child has ended; bounded by CHILD_TIMEOUT_S."""
        deadline = time.monotonic() + CHILD_TIMEOUT_S
        while child.poll() is None and not any(text in line for line in list(self.lines)):
            assert time.monotonic() < deadline, "the child neither logged nor ended"
            time.sleep(0.005)


@contextlib.contextmanager
def held_open(db):
    """A read of `db` kept open: a write of another connection cannot commit to the file meanwhile."""
    reader = sqlite3.connect(db, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM sqlite_master").fetchone()
    try:
        yield
    finally:
        reader.close()


def sqlite3_writer(native, db, children):
    """Gives the name a new file (an object's open), then writes it through Python's sqlite3 with a
    cache so small that the write spills into the file; returns the commit, for later."""
    native.Vurav(str(db.parent.parent)).count()
    writer = sqlite3.connect(db, isolation_level=None, timeout=CHILD_TIMEOUT_S)
    writer.execute("PRAGMA cache_size = 5")
    writer.execute("BEGIN IMMEDIATE")
    for k in range(3000):
        writer.execute("INSERT INTO metadata (key, value) VALUES (?, ?)", (f"written_{k}", "x" * 100))

    def commit():
        writer.execute("COMMIT")
        assert writer.execute("SELECT count(*) FROM metadata WHERE key LIKE 'written_%'").fetchone() == (3000,)
        writer.close()
    return commit


def stopped(child):
    """Sends SIGSTOP and waits until the child is stopped (or ended); False when it ended."""
    child.send_signal(signal.SIGSTOP)
    deadline = time.monotonic() + CHILD_TIMEOUT_S
    while child.poll() is None:
        with open(f"/proc/{child.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                return True
        assert time.monotonic() < deadline, "the child never stopped"
        time.sleep(0.0005)
    return False


def module_writer(native, db, children):
    """A scan of another process, which gives the name a new file, stopped once its journal is hot.
    A loaded machine may let the whole write pass between two looks: the name's file then gets
    another name too, so that the next scan writes a new file of its own again, and it is tried again."""
    journal = db.with_name(db.name + "-journal")

    def hot():
        try:
            with open(journal, "rb") as f:
                return f.read(8) == JOURNAL_MAGIC
        except OSError:
            return False
    for attempt in range(MODULE_WRITER_ATTEMPTS):
        if attempt > 0:
            os.link(db, db.parents[2] / f"missed-{attempt}.sqlite")
        child = subprocess.Popen([sys.executable, "-c", SCAN, str(db.parent.parent)], stderr=subprocess.PIPE,
                                 text=True)
        children.append(child)
        while child.poll() is None:
            # Judged while the child stands still: a short transaction (the schema's) may end between.
            if hot() and stopped(child):
                if hot():
                    break
                child.send_signal(signal.SIGCONT)
        if child.poll() is None:
            break
        assert child.wait() == 0, child.communicate()
    else:
        pytest.fail(f"no scan's journal was seen hot in {MODULE_WRITER_ATTEMPTS} attempts")

    def commit():
        child.send_signal(signal.SIGCONT)
        _, err = child.communicate(timeout=CHILD_TIMEOUT_S)
        assert child.returncode == 0, err
    return commit


MODULE_WRITER_ATTEMPTS = 20


# Rows of the writer's project: the module's scan spills only an index larger than its cache.
WRITERS = {"sqlite3": (sqlite3_writer, 20, 5), "module": (module_writer, 300, 40)}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("layout", ["cp_al", "database_alone"])
def test_a_call_under_way_never_touches_the_journal_of_the_file_that_took_its_name(native, tmp_path, layout, writer,
                                                                                     children):
    """C's search has walked P and is about to write when P's index file gains another name (S),
    P's name gets a new file, and writer E begins a write there that leaves a hot journal beside P's
    name. C's connection still holds the old file, S's only copy now: it neither plays E's journal
    into it nor deletes it; its write follows P's name and lands in the new index once E commits.
    S and P stay whole and answer their own files, and E's commit succeeds."""
    for round in range(ROUNDS):
        a_search_under_way_meets_a_new_file(native, tmp_path / str(round), layout, writer, children)


@pytest.mark.parametrize("layout, writer", [("cp_al", "sqlite3"), ("database_alone", "module")])
def test_a_call_under_way_on_an_object_opened_just_after_another_closed_follows_the_name(native, tmp_path, layout,
                                                                                         writer, children):
    """As above, for a search whose object was opened just after another object of its process closed
    while a read of that process kept a lock on the file: SQLite keeps such a closed connection's
    descriptor and could hand it to the next open of that file, a connection no rule then judged."""
    for round in range(3):
        a_search_under_way_meets_a_new_file(native, tmp_path / str(round), layout, writer, children, "after_a_close")


def a_search_under_way_meets_a_new_file(native, tmp_path, layout, writer, children, *how):
    make_writer, count, functions = WRITERS[writer]
    proj, other = tmp_path / "p", tmp_path / "s"
    backdate(write_files(proj, tagged_files("p", count, functions)))
    assert native.Vurav(str(proj)).scan()["files_scanned"] == count
    if layout == "database_alone":
        backdate(write_files(other, tagged_files("s", 3, 2)))
        (other / ".tovik").mkdir()
    for name, text in tagged_files("p", count, functions, extra=True).items():
        replace_like_an_editor(proj / name, text)

    db = proj / ".tovik" / "atlas.sqlite"
    with held_open(db):
        searching = stopped_after_its_walk(children, SEARCH_UNDER_WAY, proj, *how)
        log = LogWatch(searching)
        commit = other_names_and_a_writer(native, proj, other, db, layout, make_writer, count, functions, children)
        searching.send_signal(signal.SIGCONT)
        log.wait_for(searching, "opening it again")
    assert os.path.exists(str(db) + "-journal")
    commit()
    out, _ = searching.communicate(timeout=CHILD_TIMEOUT_S)
    assert json.loads(out) == sorted(f"m{i}.extra_p_{i}" for i in range(count))

    for root, tag, files, names in ((other, "s", 3, 6), (proj, "p", count, count * (functions + 1))):
        assert integrity(root) == "ok", tag
        v = native.Vurav(str(root))
        assert v.scan()["files_scanned"] == files, tag
        found = [h["qualified_name"].split(".")[1] for h in v.search("_", 10**6)]
        assert len(found) == names and all(n.startswith((f"{tag}_", f"extra_{tag}_")) for n in found), tag


def other_names_and_a_writer(native, proj, other, db, layout, make_writer, count, functions, children):
    """Gives P's index file another name in S, then starts the writer; returns its commit."""
    if layout == "cp_al":
        copy_with_hard_links(proj, other)
        for name in tagged_files("p", count, functions):
            (other / name).unlink()
        backdate(write_files(other, tagged_files("s", 3, 2)))
    else:
        os.link(db, other / ".tovik" / "atlas.sqlite")
    return make_writer(native, db, children)


# Three threads of one process on a project until the stop file appears: each keeps an object,
# edits a file of its own, scans, searches and counts, and makes a new object every few rounds.
# Prints its calls, its errors and the answers that are not its project's.
LIVE_WORKER = """
    import json, os, sys, threading, time, tovik_native
    root, tag, me, stop = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    other = "s_" if tag == "p" else "p_"
    calls, errors, foreign = [0], [], []
    def work(thread):
        v, round = None, 0
        # One round at least, however slow the build (a sanitizer's) makes the calls.
        while round == 0 or not os.path.exists(stop):
            round += 1
            try:
                if v is None or round % 4 == 0:
                    v = tovik_native.Vurav(root)
                path = os.path.join(root, f"{tag}w{me}{thread}.py")
                with open(path + ".swp", "w") as f:
                    f.write(f"def {tag}_w{me}{thread}_{round}():\\n    return {round}\\n")
                os.rename(path + ".swp", path)
                v.scan()
                for hits in (v.search("_", 10000), v.search(f"{tag}_w{me}{thread}_{round}", 5)):
                    foreign.extend(h["qualified_name"] for h in hits
                                   if h["qualified_name"].split(".")[-1].startswith(other))
                v.count()
                calls[0] += 4
            except Exception as e:
                errors.append(f"{type(e).__name__}: {e}")
    threads = [threading.Thread(target=work, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"calls": calls[0], "errors": errors, "foreign": foreign}))
    """

LIVE_ROUNDS = 2
LIVE_SECONDS = 3.0


def test_live_processes_across_a_copy_leave_both_indexes_whole(native, tmp_path):
    """Three processes of three threads each scan, search and edit P; a third of the way through, P
    is copied with `cp -al` into S, whose files become S's own, and three processes start on S. No
    call fails, none answers the other project's names, and both indexes end whole."""
    for round in range(LIVE_ROUNDS):
        proj, snap = tmp_path / f"p{round}", tmp_path / f"s{round}"
        backdate(write_files(proj, tagged_files("p", 10, 5)))
        native.Vurav(str(proj)).scan()
        stops = {"p": tmp_path / f"stop-p{round}", "s": tmp_path / f"stop-s{round}"}

        def start(root, tag):
            return [subprocess.Popen([sys.executable, "-c", textwrap.dedent(LIVE_WORKER), str(root), tag, str(k),
                                      str(stops[tag])], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for k in range(3)]
        workers = start(proj, "p")
        time.sleep(LIVE_SECONDS / 3)
        # Files come and go under the copy (saves, journals); cp says so and copies the rest.
        subprocess.run(["cp", "-al", str(proj), str(snap)], capture_output=True, timeout=60)
        assert (snap / ".tovik").is_dir(), round
        for name in os.listdir(snap):
            if name.endswith(".py.swp"):
                # A save under way in P when cp ran: its file is P's too, and writing it would write P's.
                (snap / name).unlink()
        for name in os.listdir(snap):
            if name.endswith(".py"):
                replace_like_an_editor(snap / name, (snap / name).read_text().replace("def p_", "def s_"))
        workers += start(snap, "s")
        time.sleep(LIVE_SECONDS * 2 / 3)
        for stop in stops.values():
            stop.touch()
        assert_every_call_answered_its_own_project(workers, round)
        for root, tag in ((proj, "p"), (snap, "s")):
            assert integrity(root) == "ok", (round, tag)
            names = [h["qualified_name"].split(".")[-1] for h in native.Vurav(str(root)).search("_", 10000)]
            assert names and all(n.startswith(f"{tag}_") for n in names), (round, tag)


def test_a_call_whose_index_is_replaced_again_while_it_follows_raises_saying_so(native, tmp_path, children):
    """The search under way follows its index's name to the new file once; when the name gets yet
    another file before its write lands there, it raises, naming the step and saying so."""
    proj = backdate(write_files(tmp_path / "proj", tagged_files("p", 5, 2)))
    assert native.Vurav(str(proj)).scan()["files_scanned"] == 5
    for name, text in tagged_files("p", 5, 2, extra=True).items():
        replace_like_an_editor(proj / name, text)
    db = proj / ".tovik" / "atlas.sqlite"

    with held_open(db):
        searching = stopped_after_its_walk(children, SEARCH_UNDER_WAY, proj)
        log = LogWatch(searching)
        os.link(db, tmp_path / "first.sqlite")
        native.Vurav(str(proj)).count()
        # A writer keeps the second file's write lock, so the search waits for it once it follows.
        writer = sqlite3.connect(db, isolation_level=None)
        writer.execute("BEGIN IMMEDIATE")
        searching.send_signal(signal.SIGCONT)
        # Opened where the name leads (the log read so far ends at the walk).
        log.wait_for(searching, "Database initialized")
    os.link(db, tmp_path / "second.sqlite")
    native.Vurav(str(proj)).count()
    writer.execute("ROLLBACK")
    writer.close()
    out, _ = searching.communicate(timeout=CHILD_TIMEOUT_S)
    assert json.loads(out) == (f"RuntimeError: Database error: upsert_artifact: the index '{db}' was replaced by "
                               "another process during this call")
    assert integrity(proj) == "ok"
    assert sorted(h["qualified_name"] for h in native.Vurav(str(proj)).search("extra_", 10)) == sorted(
        f"m{i}.extra_p_{i}" for i in range(5))
