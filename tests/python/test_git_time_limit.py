"""A `git` that never answers: a scan asks it twice, for the commit and for the branch, stops each run
at its time limit, and records no commit."""

import os
import sqlite3


def test_a_hung_git_is_stopped_twice_and_the_scan_records_no_commit(native, make_project, tmp_path, monkeypatch):
    root = make_project({"app.py": "def main():\n    return 1\n"})
    (root / ".git").mkdir()
    (root / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    calls = tmp_path / "calls"
    bindir = tmp_path / "bin"
    bindir.mkdir()
    fake = bindir / "git"
    fake.write_text(f'#!/bin/sh\necho "$$ $*" >> {calls}\nexec sleep 600\n')
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bindir}:/usr/bin:/bin")

    v = native.Vurav(str(root))
    assert v.scan()["files_parsed"] == 1

    runs = [line.split(" ", 1) for line in calls.read_text().splitlines()]
    assert [args for _, args in runs] == ["rev-parse HEAD", "rev-parse --abbrev-ref HEAD"]
    for pid, _ in runs:
        assert not os.path.exists(f"/proc/{pid}"), "a git run outlived the scan"
    db = sqlite3.connect(v.health()["db_path"])
    try:
        assert db.execute("SELECT status, git_commit, git_branch FROM scan_runs").fetchall() == [
            ("completed", None, None)]
    finally:
        db.close()
