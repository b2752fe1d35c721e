"""An exception that a signal handler raises while a call runs Python code (a time limit through
SIGALRM, say) reaches the caller as itself. It never turns a valid file into a failed one nor into
an engine error, and the index keeps what it had, so the next call gives the whole answer."""

import os
import shutil
import signal
import sqlite3

import pytest

import tovik_native


class HandlerError(Exception):
    pass


HANDLERS = {"TimeoutError": TimeoutError, "RuntimeError": RuntimeError, "subclass_of_Exception": HandlerError}
MESSAGE = "time limit reached"
# From before the first file is parsed to well into the parse of the project.
DELAYS_MS = [0.05, 0.2, 0.5, 1, 2, 5, 10, 20, 40]
FILES = 120


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("signal_tree")
    for n in range(FILES):
        package = root / f"pkg{n % 6}"
        package.mkdir(exist_ok=True)
        body = "".join(f"def f{n}_{i}(x: int = 1) -> int:\n    return g(x) + {i}\n\n" for i in range(15))
        (package / f"mod{n}.py").write_text(f"import os\nfrom fastapi import APIRouter\n\nclass C{n}:\n"
                                            f"    def m(self):\n        pass\n\n{body}")
    return root


@pytest.fixture
def alarm():
    """arm(exc_type, delay_ms): raises exc_type(MESSAGE) once, from the SIGALRM handler, delay_ms from now."""
    previous = signal.getsignal(signal.SIGALRM)
    pending = {}

    def handler(signum, frame):
        raise pending["type"](MESSAGE)

    def arm(exc_type, delay_ms):
        pending["type"] = exc_type
        signal.setitimer(signal.ITIMER_REAL, delay_ms / 1000)

    signal.signal(signal.SIGALRM, handler)
    try:
        yield arm
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def touch_newer(root, step):
    """Makes the index stale, so that a search scans before it answers."""
    path = root / "pkg0" / "mod0.py"
    stamp = os.stat(path).st_mtime + step
    os.utime(path, (stamp, stamp))


def index_rows(root):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        rows = {table: db.execute(f"SELECT * FROM {table} ORDER BY rowid").fetchall()
                for table in ("artifacts", "imports", "calls", "scan_runs")}
    db.close()
    return rows


def kept_the_index_or_stored_a_whole_scan(before, after):
    """After a call that raised: the index is as it was, unless the signal came only once the call
    had stored a whole scan, without failed files (the handler then runs as the call returns)."""
    if after == before:
        return True
    runs = after["scan_runs"]
    return runs[:-1] == before["scan_runs"] and runs[-1][3] == "completed" and runs[-1][6] == 0


def files_failed_in_any_scan(root):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        (failed,) = db.execute("SELECT COALESCE(SUM(files_failed), 0) FROM scan_runs").fetchone()
    db.close()
    return failed


# Each call: how it is made (Vurav, Firewall, project root, run number) and the part of its answer
# (with the project root) compared with the answer of an uninterrupted call.
CALLS = {
    "scan": (lambda v, fw, root, run: v.scan(),
             lambda r, root: (r["files_parsed"], r["files_failed"], r["failed_files"])),
    # A search answers from the rows a failed file keeps, so the scans it made are asked too.
    "search_through_a_stale_index": (lambda v, fw, root, run: (touch_newer(root, run), v.search("f7_3", 100))[1],
                                     lambda r, root: (r, files_failed_in_any_scan(root))),
    "analyze_fastapi_scaling": (lambda v, fw, root, run: v.analyze_fastapi_scaling(), lambda r, root: r),
    "analyze_fastapi_router_topology": (lambda v, fw, root, run: v.analyze_fastapi_router_topology(),
                                        lambda r, root: r),
    "firewall_analyze_file": (lambda v, fw, root, run: fw.analyze_file(str(root / "pkg0" / "mod0.py")),
                              lambda r, root: r),
}
# Calls that run Python code for long enough that some delay always falls inside them.
RUN_PYTHON_CODE_FOR_A_WHILE = {"scan", "search_through_a_stale_index", "analyze_fastapi_scaling",
                               "analyze_fastapi_router_topology"}


@pytest.mark.parametrize("handler", list(HANDLERS), ids=list(HANDLERS))
@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_exception_from_a_signal_handler_reaches_the_caller_unchanged(tree, tmp_path, alarm, call, handler):
    root = shutil.copytree(tree, tmp_path / "p")
    make, answer = CALLS[call]
    exc_type = HANDLERS[handler]
    v = tovik_native.Vurav(str(root))
    fw = tovik_native.Firewall(str(root))
    expected = answer(make(v, fw, root, 0), root)
    if call == "scan":
        assert expected == (FILES, 0, [])

    outcomes = []
    for run, delay in enumerate(DELAYS_MS, start=1):
        before = index_rows(root)
        try:
            alarm(exc_type, delay)
            result = make(v, fw, root, run)
            signal.setitimer(signal.ITIMER_REAL, 0)
            outcomes.append(("completed", answer(result, root)))
        except BaseException as e:  # noqa: B036 - whatever escapes is what is under test
            signal.setitimer(signal.ITIMER_REAL, 0)
            outcomes.append(("raised", type(e), str(e)))
            assert kept_the_index_or_stored_a_whole_scan(before, index_rows(root)), (delay, outcomes[-1])
        # Whatever the last call ended with, the next one without a time limit is whole.
        assert answer(make(v, fw, root, run + len(DELAYS_MS)), root) == expected, (delay, outcomes[-1])

    for delay, outcome in zip(DELAYS_MS, outcomes):
        assert outcome in [("completed", expected), ("raised", exc_type, MESSAGE)], (delay, outcome)
    if call in RUN_PYTHON_CODE_FOR_A_WHILE:
        assert ("raised", exc_type, MESSAGE) in outcomes
