"""Several processes on one project: writers wait for each other under the busy timeout instead of
failing with "database is locked", and readers keep working while another process rescans."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

CHILD_TIMEOUT_S = 120
FILES = 400


def make_tree(root, files=FILES):
    for n in range(files):
        package = root / f"pkg{n % 10}"
        package.mkdir(parents=True, exist_ok=True)
        (package / f"mod{n}.py").write_text(
            f"import os\n\nclass C{n}:\n    def m(self):\n        return f{n}()\n\n"
            f"def f{n}():\n    return os.getcwd()\n"
        )
    return root


def start(code, *args):
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish(child):
    try:
        out, err = child.communicate(timeout=CHILD_TIMEOUT_S)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return json.loads(out)


def table_counts(root):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        counts = {t: db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in ("artifacts", "imports", "calls", "scan_runs")}
    db.close()
    return counts


SCANNER = """
import json, sys, tovik_native
sys.stdin.readline()  # every process starts at the same moment
v = tovik_native.Vurav(sys.argv[1])
stats = v.scan()
print(json.dumps({"parsed": stats["files_parsed"], "failed": stats["files_failed"], "count": v.count()}))
"""


def test_four_processes_scan_a_fresh_project_at_once(tmp_path):
    root = make_tree(tmp_path / "fresh")
    children = [start(SCANNER, root) for _ in range(4)]
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    results = [finish(child) for child in children]
    # Per file: class, method and function; one import; the method's and the function's call.
    assert results == [{"parsed": FILES, "failed": 0, "count": 3 * FILES}] * 4
    assert table_counts(root) == {"artifacts": 3 * FILES, "imports": FILES, "calls": 2 * FILES, "scan_runs": 4}


WRITER = """
import json, pathlib, sys, tovik_native
root = pathlib.Path(sys.argv[1])
v = tovik_native.Vurav(str(root))
sys.stdin.readline()
for n in range(6):
    # Every rescan changes, adds and removes rows.
    (root / "pkg0" / "mod0.py").write_text(f"def renamed{n}():\\n    return other{n}()\\n")
    (root / "pkg1" / f"extra{n}.py").write_text(f"import json\\n\\ndef extra{n}():\\n    pass\\n")
    if n:
        (root / "pkg1" / f"extra{n - 1}.py").unlink()
    v.scan()
print(json.dumps({"count": v.count()}))
"""

READER = """
import json, pathlib, sys, tovik_native
root = pathlib.Path(sys.argv[1])
print("ready", flush=True)
rounds, errors = 0, []
while True:
    done = (root / "writer.done").exists()
    try:
        v = tovik_native.Vurav(str(root))
        v.count()
        v.health()
    except Exception as e:
        if len(errors) < 5:
            errors.append(f"{type(e).__name__}: {e}")
    rounds += 1
    if done:
        break
print(json.dumps({"rounds": rounds, "errors": errors}))
"""


def test_reader_keeps_working_while_another_process_rescans(tmp_path):
    root = make_tree(tmp_path / "busy")
    first = start(SCANNER, root)
    first.stdin.write("go\n")
    first.stdin.flush()
    finish(first)

    reader = start(READER, root)
    try:
        assert reader.stdout.readline() == "ready\n"
        writer = start(WRITER, root)
        writer.stdin.write("go\n")
        writer.stdin.flush()
        written = finish(writer)
    finally:
        (root / "writer.done").write_text("")
    read = finish(reader)
    assert read["errors"] == []
    assert read["rounds"] >= 1
    # mod0 now holds a single function, and one extra file holds another.
    assert written == {"count": 3 * FILES - 3 + 1 + 1}
