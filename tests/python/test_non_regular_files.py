"""Files that are not regular files where the system expects one: a FIFO, a device or a dangling
link named like a Python source is not there for a scan (an indexed file replaced by one loses its
rows), the firewall and compute_file_hash refuse to read one, and a FIFO among git's files keeps
git from being asked. In place of the index database, its -journal or its -wal, a block device, a
character device, a FIFO or a hard link to a project file is never opened, written or removed, except
that a hard link in place of the database itself gives way to a new index under that name, still
unopened. Each case runs in a child interpreter with a time limit, since the fault these tests guard against is a
read that never ends."""

import ctypes
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

from conftest import backdate

CHILD_TIMEOUT_S = 60


def run_child(code, root, with_stderr=False, **env):
    """Runs `code` with ROOT set to the project, and the variables `env`; returns its JSON output (and
    its standard error, `with_stderr`)."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={**os.environ, "ROOT": str(root), **env},
        timeout=CHILD_TIMEOUT_S,
    )
    assert done.returncode == 0, done.stderr
    return (json.loads(done.stdout), done.stderr) if with_stderr else json.loads(done.stdout)


def make_fifo(path):
    os.mkfifo(path)


def make_zero_device(path):
    """A character device reading zeros for ever. Only a privileged process may make one: elsewhere
    the case is skipped rather than run without its device."""
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
    except OSError as e:
        pytest.skip(f"no character device can be made here: {e}")


SPECIAL_FILES = {"fifo": make_fifo, "device": make_zero_device}


@pytest.mark.parametrize("kind", SPECIAL_FILES)
def test_scan_and_search_pass_over_special_files(make_project, kind):
    root = make_project({"app.py": "def main():\n    return 1\n"})
    SPECIAL_FILES[kind](root / "special.py")
    out = run_child(
        """
        import json, os, tovik_native
        v = tovik_native.Vurav(os.environ["ROOT"])
        found = [a["qualified_name"] for a in v.search("main", 10)]
        stats = v.scan()
        print(json.dumps({"found": found, "scanned": stats["files_scanned"], "parsed": stats["files_parsed"],
                          "failed": stats["failed_files"]}))
        """,
        root,
    )
    assert out == {"found": ["app.main"], "scanned": 1, "parsed": 1, "failed": []}


def replace_by_dangling_link(path):
    path.unlink()
    path.symlink_to("nowhere.py")


def replace_by(make):
    def replace(path):
        path.unlink()
        make(path)
    return replace


REPLACEMENTS = {
    "fifo": replace_by(make_fifo),
    "dangling_link": replace_by_dangling_link,
    "device": replace_by(make_zero_device),
}


@pytest.mark.parametrize("kind", REPLACEMENTS)
def test_indexed_file_that_is_no_longer_a_regular_file_loses_its_rows(make_project, kind):
    files = {
        "changed_mod.py": "def changed_func():\n    return 1\n",
        "broken_mod.py": "def broken_func():\n    return 4\n",
        "kept_mod.py": "def kept_func():\n    return 5\n",
    }
    root = make_project(files)
    scan = """
        import json, os, tovik_native
        v = tovik_native.Vurav(os.environ["ROOT"])
        stats = v.scan()
        print(json.dumps({"found": sorted(a["qualified_name"] for a in v.search("func", 20)),
                          "scanned": stats["files_scanned"],
                          "failed": [os.path.basename(f["path"]) for f in stats["failed_files"]]}))
        """
    before = run_child(scan, root)
    assert before["found"] == ["broken_mod.broken_func", "changed_mod.changed_func", "kept_mod.kept_func"]
    REPLACEMENTS[kind](root / "changed_mod.py")
    (root / "broken_mod.py").write_text("def broken_func(:\n")
    after = run_child(scan, root)
    # The regular file that does not parse keeps its rows until it parses again; the replaced one is gone.
    assert after == {"found": ["broken_mod.broken_func", "kept_mod.kept_func"], "scanned": 2,
                     "failed": ["broken_mod.py"]}


@pytest.mark.parametrize("kind", SPECIAL_FILES)
def test_firewall_refuses_special_files_at_once(make_project, kind):
    root = make_project({"app.py": "import os\n"})
    SPECIAL_FILES[kind](root / "special.py")
    out = run_child(
        """
        import json, os, tovik_native
        root = os.environ["ROOT"]
        fw = tovik_native.Firewall(root)
        errors = {}
        for name in sorted(os.listdir(root)):
            try:
                fw.analyze_file(os.path.join(root, name))
            except RuntimeError as e:
                errors[name] = str(e)
        print(json.dumps(errors))
        """,
        root,
    )
    assert out == {"special.py": "Failed to parse file: Cannot read file: not a regular file"}


@pytest.mark.parametrize("kind", SPECIAL_FILES)
def test_compute_file_hash_refuses_special_files_at_once(make_project, kind):
    root = make_project({"app.py": "x = 1\n"})
    SPECIAL_FILES[kind](root / "special.py")
    # A device reading zeros for ever, reached through a link: no privilege needed.
    (root / "zeros.py").symlink_to("/dev/zero")
    names = ["special.py", "zeros.py"]
    out = run_child(
        """
        import json, os, tovik_native
        root = os.environ["ROOT"]
        errors = {}
        for name in sorted(os.listdir(root)):
            try:
                tovik_native.compute_file_hash(os.path.join(root, name))
            except OSError as e:
                errors[name] = [type(e).__name__, str(e)]
        print(json.dumps(errors))
        """,
        root,
    )
    assert out == {name: ["OSError", f"Failed to read {root / name}: not a regular file"] for name in sorted(names)}


# ---------------------------------------------------------------------------------------------
# git's files

GIT_REPO = "git init -q -b main . && git add -A && git -c user.name=t -c user.email=t@e -c commit.gpgsign=false " \
           "commit -q -m init"


def make_repository(root):
    env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "HOME": str(root)}
    subprocess.run(["sh", "-c", GIT_REPO], cwd=root, env=env, check=True, timeout=CHILD_TIMEOUT_S)


def replace_by_fifo(path):
    path.unlink()
    os.mkfifo(path)


def worktree_head_fifo(root):
    # The project's `.git` is a file naming the repository folder elsewhere, whose HEAD is a FIFO;
    # git takes the name with or without a line feed after it.
    (root / ".git").rename(root.parent / "repo.git")
    (root / ".git").write_text(f"gitdir: {root.parent / 'repo.git'}")
    replace_by_fifo(root.parent / "repo.git" / "HEAD")


def config_includes_fifo(root):
    # Not a file git needs for HEAD, so git is started; it waits on the FIFO until its time limit.
    os.mkfifo(root.parent / "included")
    with open(root / ".git" / "config", "a") as config:
        config.write(f"[include]\n\tpath = {root.parent / 'included'}\n")


GIT_FIFOS = {
    "head": lambda root: replace_by_fifo(root / ".git" / "HEAD"),
    "branch_ref": lambda root: replace_by_fifo(root / ".git" / "refs" / "heads" / "main"),
    "config": lambda root: replace_by_fifo(root / ".git" / "config"),
    "gitdir_file": worktree_head_fifo,
    "config_include": config_includes_fifo,
}


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
@pytest.mark.parametrize("place", GIT_FIFOS, ids=list(GIT_FIFOS))
def test_fifo_among_gits_files_gives_a_scan_without_commit(make_project, place):
    root = backdate(make_project({"app.py": "def main():\n    return 1\n"}))
    make_repository(root)
    first = run_child(
        """
        import json, os, tovik_native
        print(json.dumps(tovik_native.Vurav(os.environ["ROOT"]).scan()["files_parsed"]))
        """,
        root,
    )
    assert first == 1
    GIT_FIFOS[place](root)
    # The search checks the recorded commit against HEAD before it answers; then a full scan.
    out = run_child(
        """
        import json, os, sqlite3, time, tovik_native
        v = tovik_native.Vurav(os.environ["ROOT"])
        started = time.monotonic()
        found = [a["qualified_name"] for a in v.search("main", 10)]
        stats = v.scan()
        elapsed = time.monotonic() - started
        with sqlite3.connect(os.path.join(os.environ["ROOT"], ".tovik", "atlas.sqlite")) as db:
            runs = db.execute("SELECT git_commit IS NOT NULL, git_branch FROM scan_runs ORDER BY id").fetchall()
            stored = db.execute("SELECT length(value) FROM metadata WHERE key = 'last_git_commit'").fetchone()
        print(json.dumps({"parsed": stats["files_parsed"], "found": found, "runs": runs, "stored": stored,
                          "elapsed": elapsed}))
        """,
        root,
    )
    print(f"{place}: search and scan took {out['elapsed']:.3f} s")
    assert out["parsed"] == 1 and out["found"] == ["app.main"]
    assert out["runs"] == [[1, "main"], [0, None]]
    # No commit is told, so the one recorded before stays.
    assert out["stored"] == [40]


# ---------------------------------------------------------------------------------------------
# The index's own files

APP = {"app.py": "def main():\n    return 1\n"}

# Runs the calls a user makes on the project, in order, each answer or error kept. With LIVE set,
# the object is made and scans first; then the entry LIVE names is renamed to the database's name.
INDEX_CALLS = """
    import json, os, tovik_native
    root, live = os.environ["ROOT"], os.environ.get("LIVE")
    if os.environ.get("LOG"):
        tovik_native.init_logging(os.environ["LOG"])
    out = {}
    def call(name, run):
        try:
            out[name] = ["ok", run()]
        except Exception as e:
            out[name] = [type(e).__name__, str(e)]
        return out[name][0] == "ok"
    v = None
    def make():
        global v
        v = tovik_native.Vurav(root)
        return None
    if call("construct", make):
        if live:
            call("first_scan", lambda: v.scan()["artifacts_found"])
            os.rename(live, os.path.join(root, ".tovik", "atlas.sqlite"))
        call("search", lambda: [h["qualified_name"] for h in v.search("main")])
        call("count", v.count)
        call("scan", lambda: v.scan()["artifacts_found"])
        call("count_after", v.count)
    print(json.dumps(out))
    """

IN_ACCESS, IN_MODIFY, IN_ATTRIB, IN_OPEN = 0x1, 0x2, 0x4, 0x20


def path_opens_are_reported(folder):
    """Whether this kernel reports a name taken with O_PATH (which opens nothing) as an open, as
    kernels before 6.5 do."""
    libc = ctypes.CDLL(None, use_errno=True)
    probe = os.path.join(folder, "o_path_probe")
    open(probe, "w").close()
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(probe), IN_OPEN) < 0:
            pytest.skip("inotify is not available here")
        os.close(os.open(probe, os.O_PATH))
        try:
            return bool(os.read(fd, 4096))
        except BlockingIOError:
            return False
    finally:
        os.close(fd)
        os.unlink(probe)


def watch_node(path):
    """Starts watching the node itself for opens, reads, writes and changes of mode or owner; the
    returned call gives the names of those seen. Where the kernel takes a name looked at with O_PATH
    for an open, opens are not watched (the other events still are)."""
    libc = ctypes.CDLL(None, use_errno=True)
    opens = 0 if path_opens_are_reported(os.path.dirname(path)) else IN_OPEN
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(path), IN_ACCESS | IN_MODIFY | IN_ATTRIB | opens) < 0:
        pytest.skip("inotify is not available here")

    def seen():
        names = set()
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            data = b""
        while data:
            _, mask, _, length = struct.unpack_from("iIII", data)
            names |= {name for bit, name in ((IN_ACCESS, "read"), (IN_MODIFY, "written"), (IN_ATTRIB, "mode or owner"),
                                             (IN_OPEN, "opened")) if mask & bit}
            data = data[16 + length:]
        os.close(fd)
        return sorted(names)
    return seen


@pytest.fixture
def loop_device(tmp_path):
    """A block device over a 1 MiB image in the test's folder: (device numbers, image path). Skipped
    where no loop device may be attached; detached after the test."""
    if shutil.which("losetup") is None:
        pytest.skip("losetup is not installed")
    image = tmp_path / "image"
    image.write_bytes(bytes(range(256)) * 4096)
    device = None
    for _ in range(5):  # another process may take the free device first
        done = subprocess.run(["losetup", "--find", "--show", str(image)], capture_output=True, text=True)
        if done.returncode == 0:
            device = done.stdout.strip()
            break
    if device is None:
        pytest.skip(f"no loop device can be attached here: {done.stderr.strip()}")
    try:
        yield os.stat(device).st_rdev, image
    finally:
        subprocess.run(["losetup", "--detach", device], check=True)


def block_device(path, request):
    rdev, image = request.getfixturevalue("loop_device")
    before = image.read_bytes()
    try:
        os.mknod(path, 0o600 | stat.S_IFBLK, rdev)
    except OSError as e:
        pytest.skip(f"no block device can be made here: {e}")
    return lambda: "image unchanged" if image.read_bytes() == before else "image written"


def character_device(path, request):
    # The numbers of /dev/null: writing is harmless, and the watch tells whether it was opened at all.
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    except OSError as e:
        pytest.skip(f"no character device can be made here: {e}")
    return lambda: "image unchanged"


def fifo(path, request):
    os.mkfifo(path, 0o600)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    request.addfinalizer(lambda: os.close(reader))

    def received():
        try:
            return "image unchanged" if not os.read(reader, 65536) else "bytes written"
        except BlockingIOError:
            return "image unchanged"
    return received


def project_file(text):
    """A project file that is also the entry (an archive may ship `.tovik/atlas.sqlite` as a hard link
    to an empty `__init__.py`), owned by another user where this process may make it so: its bytes,
    mode and owner stay."""
    def make(path, request):
        shared = path.parent.parent / "shipped" / "__init__.txt"
        shared.parent.mkdir()
        shared.write_text(text)
        shared.chmod(0o644)
        if os.geteuid() == 0:
            os.chown(shared, 4321, 4321)
        os.link(shared, path)
        state = lambda: (shared.read_bytes(), os.stat(shared).st_mode, os.stat(shared).st_uid,
                         os.stat(shared).st_mtime_ns)
        before = state()
        return lambda: "image unchanged" if state() == before else "image written"
    return make


NODES = {"block_device": block_device, "character_device": character_device, "fifo": fifo,
         # Empty, SQLite would take it for a new file; with bytes, for a journal to play back.
         "hard_link_to_an_empty_file": project_file(""),
         "hard_link_to_a_file_with_text": project_file("# shipped with the project\n" * 40)}


def reason(kind):
    return "has more than one link" if kind.startswith("hard_link") else "is not a regular file"


def refused_write(entry, kind, step=r"\w+"):
    return re.compile(rf"Database error: {step}: unable to open database file: {re.escape(entry)} {reason(kind)}")


def refused_open(db, kind):
    """A database file that is no regular file is named as SQLite names any it cannot open; a hard
    link is named with what is wrong with it."""
    return f"Database error: open: unable to open database file: {db}" + (
        f" {reason(kind)}" if kind.startswith("hard_link") else "")


# Where the node stands and what the calls answer then: the name under `.tovik/`, whether the index
# is made and scanned before, whether a live object meets it, and the answers.
PLACES = {
    "database": ("atlas.sqlite", False, False,
                 lambda db, node, kind: {"construct": ["RuntimeError", refused_open(db, kind)]}),
    "database_under_a_live_object": ("atlas.sqlite", True, True, lambda db, node, kind: {
        "construct": ["ok", None], "first_scan": ["ok", 1],
        **{call: ["RuntimeError", refused_open(db, kind)] for call in ("search", "count", "scan", "count_after")}}),
    # SQLite writes its rollback journal under that name: reads answer, writes fail naming it.
    "journal": ("atlas.sqlite-journal", True, False, lambda db, node, kind: {
        "construct": ["ok", None], "search": ["ok", ["app.main"]], "count": ["ok", 1],
        "scan": ["RuntimeError", refused_write(node, kind)], "count_after": ["ok", 1]}),
    "journal_of_a_new_index": ("atlas.sqlite-journal", False, False, lambda db, node, kind: {
        "construct": ["RuntimeError", refused_write(node, kind, "schema")]}),
    "wal": ("atlas.sqlite-wal", True, False, lambda db, node, kind: {
        "construct": ["ok", None], "search": ["ok", ["app.main"]], "count": ["ok", 1], "scan": ["ok", 1],
        "count_after": ["ok", 1]}),
    "wal_of_a_new_index": ("atlas.sqlite-wal", False, False, lambda db, node, kind: {
        "construct": ["ok", None], "search": ["ok", ["app.main"]], "count": ["ok", 1], "scan": ["ok", 1],
        "count_after": ["ok", 1]}),
}


def matches(answers, expected):
    return answers.keys() == expected.keys() and all(
        got[0] == want[0] and (want[1].fullmatch(got[1]) is not None if isinstance(want[1], re.Pattern)
                               else got[1] == want[1])
        for got, want in ((answers[k], expected[k]) for k in expected))


# A hard link in place of the database itself is left, once a new index takes its name (see the
# test after this one).
NEVER_OPENED = [(place, kind) for place in PLACES for kind in NODES
                if not (PLACES[place][0] == "atlas.sqlite" and kind.startswith("hard_link"))]


@pytest.mark.parametrize("place, kind", NEVER_OPENED)
def test_index_file_that_is_a_device_fifo_or_hard_link_is_never_opened_written_or_removed(make_project, request, place,
                                                                                   kind):
    name, indexed, live, answers = PLACES[place]
    root = backdate(make_project(APP))
    tovik = root / ".tovik"
    tovik.mkdir()
    if indexed:
        assert run_child(INDEX_CALLS, root)["scan"] == ["ok", 1]
    node = tovik / ("spare" if live else name)
    observe = NODES[kind](node, request)
    placed = os.lstat(node)
    seen = watch_node(node)

    out = run_child(INDEX_CALLS, root, **({"LIVE": str(node)} if live else {}))
    events, image = seen(), observe()
    db = os.path.realpath(tovik / "atlas.sqlite")
    expected = answers(db, os.path.realpath(tovik / name), kind)
    assert matches(out, expected), (out, expected)
    assert (events, image) == ([], "image unchanged")
    now = os.lstat(tovik / name)
    assert (now.st_ino, now.st_mode, now.st_rdev, now.st_uid, now.st_nlink) == (
        placed.st_ino, placed.st_mode, placed.st_rdev, placed.st_uid, placed.st_nlink)


@pytest.mark.parametrize("text", ["", "# shipped with the project\n" * 40], ids=["empty", "with_text"])
@pytest.mark.parametrize("live", [False, True], ids=["at_construction", "under_a_live_object"])
def test_database_that_is_a_hard_link_to_a_project_file_gives_way_to_a_new_index(make_project, request, text, live):
    root = backdate(make_project(APP))
    tovik = root / ".tovik"
    tovik.mkdir()
    if live:
        assert run_child(INDEX_CALLS, root)["scan"] == ["ok", 1]
    node = tovik / ("spare" if live else "atlas.sqlite")
    observe = project_file(text)(node, request)
    shared = os.lstat(node)
    seen = watch_node(node)

    out, err = run_child(INDEX_CALLS, root, with_stderr=True, LOG="warn", **({"LIVE": str(node)} if live else {}))
    db = tovik / "atlas.sqlite"
    assert out == {"construct": ["ok", None], **({"first_scan": ["ok", 1]} if live else {}),
                   "search": ["ok", ["app.main"]], "count": ["ok", 1], "scan": ["ok", 1], "count_after": ["ok", 1]}
    # The project file is neither opened, read nor written; its bytes, mode and owner stay (its
    # status changes as it loses the name).
    assert set(seen()) <= {"mode or owner"}
    assert observe() == "image unchanged"
    now, own = os.lstat(root / "shipped" / "__init__.txt"), os.lstat(db)
    assert now.st_ino == shared.st_ino and now.st_nlink == 1
    assert own.st_ino != shared.st_ino and own.st_nlink == 1 and stat.S_IMODE(own.st_mode) == 0o600
    warnings = [line for line in re.sub(r"\x1b\[[0-9;]*m", "", err).splitlines() if " WARN " in line]
    assert len(warnings) == 1 and str(db) in warnings[0], err
    assert "has more than one link: a new empty index takes its place" in warnings[0]
