"""Long engine calls run without the interpreter lock: another thread of the host keeps running
during a grep or a scan, while the object stays borrowed for the whole call."""

import sys
import threading
import time

import pytest


@pytest.fixture
def busy_project(make_project):
    # Enough files that a grep or a scan takes many times longer than the counter's pause.
    body = "".join(f"def f{i}(x):\n    return x + {i}  # marker\n" for i in range(200))
    return make_project({f"pkg/m{n}.py": body for n in range(60)})


@pytest.fixture
def counter_thread():
    """A thread that counts while it can get the interpreter lock. The switch interval is made
    so long that this thread could only run during a call if the call itself gives the lock up."""
    counter = [0]
    stop = threading.Event()
    started = threading.Event()

    def count():
        started.set()
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.0002)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=count)
    thread.start()
    started.wait()
    try:
        yield counter
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old_interval)


def progressed_during(counter, call):
    """Whether the counter moved while `call` ran, trying a few times: one call can end before
    the counting thread wakes up, but without a released lock it can never move."""
    for _ in range(30):
        before = counter[0]
        call()
        if counter[0] > before:
            return True
    return False


@pytest.mark.parametrize(
    "operation",
    [
        lambda v: v.grep_spans("marker", 10**9),
        lambda v: v.glob_python_files("**/*.py", 10**9),
        lambda v: v.scan(),
        lambda v: v.search_spans("f1", 10),
    ],
    ids=["grep_spans", "glob_python_files", "scan", "search_spans"],
)
def test_other_threads_run_during_long_calls(native, busy_project, counter_thread, operation):
    v = native.Vurav(str(busy_project))
    v.scan()
    assert progressed_during(counter_thread, lambda: operation(v))


def test_other_threads_stand_still_while_python_holds_the_lock(counter_thread):
    # The counter only moves when the lock is given up: a busy pure-Python loop does not.
    def spin():
        total = 0
        for i in range(200000):
            total += i
        return total

    assert not progressed_during(counter_thread, spin)


def test_borrow_holds_while_the_lock_is_released(native, busy_project):
    """Python code that runs inside the scan (here a profile hook on ast.parse, called after the
    scan has given the lock up and taken it back many times) still finds the object borrowed."""
    v = native.Vurav(str(busy_project))
    seen = []

    def hook(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "parse" and frame.f_globals.get("__name__") == "ast":
            for call in (v.count, lambda: v.search("f1")):
                try:
                    call()
                    seen.append("no error")
                except RuntimeError as error:
                    seen.append(str(error))

    sys.setprofile(hook)
    try:
        stats = v.scan()
    finally:
        sys.setprofile(None)
    assert stats["files_parsed"] == 60
    assert seen == ["Already mutably borrowed", "Already borrowed"] * 60
    assert v.count() > 0


def test_scans_take_the_lock_back_after_a_subinterpreter_has_run(run_python, make_project):
    # Once a subinterpreter has existed, the interpreter's own "do I hold the lock" check always
    # answers yes; the parse must still take the lock back before it calls into `ast`.
    pytest.importorskip("_testcapi")
    root = make_project({"mod.py": "def alpha():\n    return beta()\n\n\ndef beta():\n    pass\n"})
    result = run_python(
        f"""
        import _testcapi
        import tovik_native
        assert _testcapi.run_in_subinterp("pass") == 0
        v = tovik_native.Vurav({str(root)!r})
        print([hit["qualified_name"] for hit in v.search("alpha")])
        print(v.scan()["files_parsed"])
        """
    )
    assert (result.returncode, result.stdout) == (0, "['mod.alpha']\n1\n"), result.stderr
