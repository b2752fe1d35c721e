"""Files that are not regular files where the system expects one: a FIFO, a device or a dangling
link named like a Python source is not there for a scan (an indexed file replaced by one loses its
rows), the firewall and compute_file_hash refuse to read one, and a FIFO among git's files keeps
git from being asked. Each case runs in a child interpreter with a time limit, since the fault
these tests guard against is a read that never ends."""

import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

from conftest import backdate

CHILD_TIMEOUT_S = 60


def run_child(code, root):
    """Runs `code` with ROOT set to the project; returns its JSON output."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={**os.environ, "ROOT": str(root)},
        timeout=CHILD_TIMEOUT_S,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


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
