"""Which git a scan runs. A project may carry an executable called `git`; with a relative entry in
PATH (".", or an empty one, which means the current folder) a child that changes into the project
and then searches PATH would run it. Only PATH's absolute folders are searched, in the parent."""

import json
import os
import shutil
import sqlite3
import subprocess

import pytest

from conftest import backdate

GIT = shutil.which("git")
pytestmark = pytest.mark.skipif(GIT is None, reason="git is not installed")
GIT_DIR = os.path.dirname(GIT) if GIT else ""

# Shell builtins only: with PATH holding nothing but relative entries, no other command is found.
FAKE_GIT = """#!/bin/sh
: > '{marker}'
echo 0123456789abcdef0123456789abcdef01234567
"""

SCAN = """
import json, tovik_native
v = tovik_native.Vurav({root!r})
v.scan()
v.search("main")  # the staleness check asks for HEAD too
print(json.dumps(v.count()))
"""


def stored_git_facts(root):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        commit = db.execute("SELECT value FROM metadata WHERE key = 'last_git_commit'").fetchone()[0]
        runs = db.execute("SELECT git_commit, git_branch FROM scan_runs ORDER BY id").fetchall()
    db.close()
    return commit, runs


def real_git(root, *args):
    return subprocess.run([GIT, *args], cwd=root, capture_output=True, text=True, check=True).stdout.strip()


@pytest.mark.parametrize(
    "path",
    [
        pytest.param(f".:{GIT_DIR}:/bin", id="dot_first"),
        pytest.param(f":{GIT_DIR}:/bin", id="empty_first"),
        pytest.param(f"sub:{GIT_DIR}", id="relative_folder_first"),
        pytest.param("sub:.:", id="relative_entries_only"),
    ],
)
@pytest.mark.parametrize("repository", [True, False], ids=["repository", "no_repository"])
def test_git_in_the_project_is_never_run(make_project, run_python, path, repository):
    root = make_project({"app.py": "def main():\n    return 1\n"})
    if repository:
        real_git(root, "init", "-q", "-b", "trunk")
        real_git(root, "-c", "user.name=t", "-c", "user.email=t@e", "-c", "commit.gpgsign=false", "commit", "-q",
                 "--allow-empty", "-m", "init")
    # The fake sits where each relative entry leads, seen from the project and from the process.
    for folder in (root, root / "sub"):
        folder.mkdir(exist_ok=True)
        (folder / "git").write_text(FAKE_GIT.format(marker=folder / "fake-git-ran"))
        (folder / "git").chmod(0o755)
    backdate(root)

    # The interpreter runs in the project, so "." also names it for the parent process.
    result = run_python(SCAN.format(root=str(root)), env={"PATH": path}, cwd=root)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == 1
    assert not (root / "fake-git-ran").exists()
    assert not (root / "sub" / "fake-git-ran").exists()

    git_found = any(entry.startswith("/") and os.access(os.path.join(entry, "git"), os.X_OK)
                    for entry in path.split(":"))
    if repository and git_found:
        commit = real_git(root, "rev-parse", "HEAD")
        assert stored_git_facts(root) == (commit, [(commit, "trunk")])
    else:
        # No git to ask, or nothing for it to tell: the value is absent, as with git missing.
        assert stored_git_facts(root) == ("", [(None, None)])
