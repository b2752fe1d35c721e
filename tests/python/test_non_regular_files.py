"""Files named like Python sources that are not regular files: a FIFO or a device met by a scan
is a failed file, and the firewall refuses to read one. Each case runs in a child interpreter
with a time limit, since the fault these tests guard against is a read that never ends."""

import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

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


def special_files(root):
    """A FIFO and, where this process may make one, a character device reading zeros for ever."""
    names = ["pipe.py"]
    os.mkfifo(root / "pipe.py")
    if os.geteuid() == 0:
        try:
            os.mknod(root / "zero.py", 0o600 | stat.S_IFCHR, os.makedev(1, 5))
            names.append("zero.py")
        except OSError:
            pass
    return names


def test_scan_and_search_report_special_files_as_failed(make_project):
    root = make_project({"app.py": "def main():\n    return 1\n"})
    names = special_files(root)
    out = run_child(
        """
        import json, os, tovik_native
        v = tovik_native.Vurav(os.environ["ROOT"])
        found = [a["qualified_name"] for a in v.search("main", 10)]
        stats = v.scan()
        print(json.dumps({"found": found, "parsed": stats["files_parsed"],
                          "failed": sorted((os.path.basename(f["path"]), f["error"]) for f in stats["failed_files"])}))
        """,
        root,
    )
    assert out["found"] == ["app.main"]
    assert out["parsed"] == 1
    assert [name for name, _ in out["failed"]] == sorted(names)
    for name, error in out["failed"]:
        assert error.endswith("Failed to read file: not a regular file"), error
        assert name in error


def test_firewall_refuses_special_files_at_once(make_project):
    root = make_project({"app.py": "import os\n"})
    names = special_files(root)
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
    assert out == {name: "Failed to parse file: Cannot read file: not a regular file" for name in names}
