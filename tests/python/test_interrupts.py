"""KeyboardInterrupt and SystemExit raised inside `ast` while a scan runs reach the caller as
themselves, and nothing of that scan is stored: the index keeps what it held before."""

import ast
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import tovik_native


def index_rows(root):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        rows = {
            table: db.execute(f"SELECT * FROM {table} ORDER BY rowid").fetchall()
            for table in ("artifacts", "imports", "calls", "scan_runs")
        }
    db.close()
    return rows


def raised_with_parse_raising(call, exc, after_calls):
    """Runs `call` with an `ast.parse` that parses `after_calls` times and then raises `exc`;
    returns what `call` raised (None when it returned). The real `ast.parse` is back before this
    returns, so the test's own reporting can use it."""
    real = ast.parse
    calls = []

    def parse(source, *args, **kwargs):
        calls.append(1)
        if len(calls) > after_calls:
            raise exc
        return real(source, *args, **kwargs)

    ast.parse = parse
    try:
        call()
    except BaseException as e:  # noqa: B036 - the interrupts themselves are under test
        return e
    finally:
        ast.parse = real
    return None


FILES = {
    "a.py": "import os\n\ndef one():\n    two()\n\ndef two():\n    pass\n",
    "b.py": "from a import one\n\ndef three():\n    one()\n",
    "c.py": "def four():\n    pass\n",
}


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("operation", ["scan", "search"])
def test_interrupt_in_ast_parse_reaches_the_caller_and_stores_nothing(native, make_project, exc, operation):
    root = make_project(FILES)
    v = native.Vurav(str(root))
    before = index_rows(root)
    call = v.scan if operation == "scan" else lambda: v.search("one", 10)
    raised = raised_with_parse_raising(call, exc, after_calls=1)
    assert type(raised) is exc, repr(raised)
    assert index_rows(root) == before
    # The object is usable afterwards and the next scan stores the whole project.
    assert v.scan()["files_parsed"] == 3
    assert v.count() == 4


def test_interrupted_rescan_leaves_the_previous_index(native, make_project):
    root = make_project(FILES)
    v = native.Vurav(str(root))
    v.scan()
    before = index_rows(root)
    (root / "a.py").write_text("def renamed():\n    pass\n")
    (root / "c.py").unlink()
    raised = raised_with_parse_raising(v.scan, KeyboardInterrupt, after_calls=1)
    assert type(raised) is KeyboardInterrupt, repr(raised)
    assert index_rows(root) == before


CHILD = """
import ast, json, signal, sys, time
import tovik_native

# Python's own Ctrl-C handling, also when this process was started with SIGINT ignored (as
# background jobs of a shell are).
signal.signal(signal.SIGINT, signal.default_int_handler)

real_parse = ast.parse
calls = 0

def parse(source, *args, **kwargs):
    # Says once that the scan is parsing, then parses as usual, a little slower, so that the
    # signal surely arrives while files are still left.
    global calls
    calls += 1
    if calls == 1:
        print("parsing", flush=True)
    time.sleep(0.002)
    return real_parse(source, *args, **kwargs)

ast.parse = parse
v = tovik_native.Vurav(sys.argv[1])
try:
    v.scan()
    outcome = "completed"
except BaseException as e:
    outcome = type(e).__name__ + ": " + str(e)
ast.parse = real_parse
print(json.dumps({"outcome": outcome, "calls": calls}), flush=True)
"""


def test_sigint_during_a_scan_of_a_large_tree(tmp_path):
    root = tmp_path / "big"
    files = 2000
    for n in range(files):
        package = root / f"pkg{n % 20}"
        package.mkdir(parents=True, exist_ok=True)
        (package / f"mod{n}.py").write_text(
            f"import os\n\nclass C{n}:\n    def m(self):\n        return helper{n}()\n\n"
            f"def helper{n}():\n    return os.getcwd()\n"
        )
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(root)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline() == "parsing\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err
    result = json.loads(out)
    assert result["outcome"] == "KeyboardInterrupt: ", result
    assert result["calls"] < files
    rows = index_rows(root)
    assert rows["artifacts"] == [] and rows["imports"] == [] and rows["calls"] == [] and rows["scan_runs"] == []
