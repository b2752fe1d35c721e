"""The interpreter exits while daemon threads are inside calls that give the interpreter lock up.

A thread that comes back for the lock while the interpreter finalizes may not return into Python,
nor unwind through the method's frames: it must wait there until the process ends. Each run is a
fresh interpreter whose main thread returns (or is interrupted) while four daemon threads loop
over one call; every run must end as the same program would without those threads.

TOVIK_EXIT_RUNS sets the number of runs per case (default 3); the races need many runs to show.
"""

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

RUNS = int(os.environ.get("TOVIK_EXIT_RUNS", "3"))
CHILD_TIMEOUT_S = 60
FILES = 300

CALLS = {
    "scan": "v.scan()",
    "search": "v.search('f1', 10)",
    "search_by_feature": "v.search_by_feature('function')",
    "grep_spans": "v.grep_spans('marker', 1000)",
    "search_spans": "v.search_spans('f1', 10)",
    "read_span": "v.read_span('pkg0/mod0.py', 1, 400)",
    "glob_python_files": "v.glob_python_files('**/*.py', 1000)",
}

# argv: project root, the call's expression, how the main thread ends ("return" or "sigint"),
# milliseconds it waits once every worker is inside its loop.
CHILD = """
import os, signal, sys, threading, time
import tovik_native

root, ending, delay_ms = sys.argv[1], sys.argv[3], int(sys.argv[4])
# As in a terminal, even when the test runs where SIGINT is ignored (a background job).
signal.signal(signal.SIGINT, signal.default_int_handler)
# Compiled once here: each eval of a string resets the record of an unhandled KeyboardInterrupt.
call = eval("lambda v: " + sys.argv[2])
touched = os.path.join(root, "pkg0", "mod0.py")
running = threading.Barrier(5)

def work():
    v = tovik_native.Vurav(root)
    running.wait()
    while True:
        os.utime(touched)
        try:
            call(v)
        except RuntimeError:
            pass  # a writer of another thread may hold the database longer than the busy timeout

for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
running.wait()
time.sleep(delay_ms / 1000)
if ending == "sigint":
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(60)
"""


# How the program ends without the threads: silently, or through the usual KeyboardInterrupt
# exit (its traceback, then death by the signal itself).
EXIT_CODE = {"return": 0, "sigint": -signal.SIGINT}
NORMAL_STDERR = {
    "return": "",
    "sigint": r'Traceback \(most recent call last\):\n  File "<string>", line \d+, in <module>\nKeyboardInterrupt\n',
}


def make_tree(root):
    for n in range(FILES):
        package = root / f"pkg{n % 10}"
        package.mkdir(parents=True, exist_ok=True)
        body = "".join(f"def f{n}_{i}(x):\n    return g(x) + {i}  # marker\n\n" for i in range(20))
        (package / f"mod{n}.py").write_text(f"import os\n\nclass C{n}:\n    def m(self):\n        pass\n\n{body}")
    return root


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    return make_tree(tmp_path_factory.mktemp("exit_tree"))


def run_child(root, call, ending, delay_ms):
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CHILD), str(root), call, ending, str(delay_ms)],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT_S,
    )
    return child.returncode, child.stderr


@pytest.mark.parametrize("ending", ["return", "sigint"])
@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_exit_while_daemon_threads_are_inside_a_call(tree, tmp_path, call, ending):
    expected = EXIT_CODE[ending]
    rng = random.Random(f"{call}/{ending}")
    failures = []
    for run in range(RUNS):
        # A fresh copy each time, so the first calls index the project from nothing.
        root = shutil.copytree(tree, tmp_path / f"run{run}")
        code, err = run_child(root, CALLS[call], ending, rng.randint(50, 350))
        shutil.rmtree(root)
        if code != expected or not re.fullmatch(NORMAL_STDERR[ending], err):
            failures.append((code, err[-600:]))
    assert failures == [], f"{len(failures)} of {RUNS} runs failed"


def test_the_finalizing_thread_itself_still_gets_its_answers(run_python, make_project):
    # Only other threads must stop: a finalizer that runs on the finalizing thread while the
    # interpreter tears the main module down takes the lock back and returns as usual.
    root = make_project({"a.py": "def f():\n    pass  # marker\n"})
    result = run_python(
        f"""
        import os, sys, tovik_native

        class Holder:
            def __init__(self, v):
                self.v = v

            def __del__(self, write=os.write, finalizing=sys.is_finalizing):
                write(1, f"{{finalizing()}} {{len(self.v.grep_spans('marker'))}}\\n".encode())

        holder = Holder(tovik_native.Vurav({str(root)!r}))
        """
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "True 1\n", "")


# argv: project root, the call's expression. The collector runs Python code on whichever thread
# allocates (here, a daemon thread converting its results), and that code gives the lock up; a
# finalizer that sleeps during the interpreter's teardown lets such a thread come back for the
# lock then, inside our call, where the interpreter ends it.
COLLECTOR_CHILD = """
import gc, os, sys, threading, time, types
import tovik_native

root = sys.argv[1]
call = eval("lambda v: " + sys.argv[2])
touched = os.path.join(root, "pkg0", "mod0.py")
running = threading.Barrier(5)

def on_collect(phase, info, sleep=time.sleep):
    sleep(0.0005)

gc.callbacks.append(on_collect)

class SlowFinalizer:
    def __del__(self, sleep=time.sleep):
        sleep(0.05)

def work():
    v = tovik_native.Vurav(root)
    running.wait()
    while True:
        os.utime(touched)
        try:
            call(v)
        except RuntimeError:
            pass  # a writer of another thread may hold the database longer than the busy timeout
        except SystemError:
            # The interpreter's own `ast.parse` loses count of its nesting when the collector lets
            # another thread parse meanwhile ("AST constructor recursion depth mismatch"); it
            # does so without this module too.
            pass

for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
running.wait()
# A module of its own is torn down at exit; the main module is not, while the threads use it.
holder = types.ModuleType("holder")
holder.finalizer = SlowFinalizer()
sys.modules["holder"] = holder
del holder
time.sleep(0.2)
"""

COLLECTOR_RUNS = max(RUNS, 5)


@pytest.mark.parametrize("call", ["grep_spans", "scan"])
def test_exit_while_the_collector_runs_python_code_inside_a_call(tree, tmp_path, call):
    failures = []
    for run in range(COLLECTOR_RUNS):
        root = shutil.copytree(tree, tmp_path / f"run{run}")
        child = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(COLLECTOR_CHILD), str(root), CALLS[call]],
            capture_output=True,
            text=True,
            timeout=CHILD_TIMEOUT_S,
        )
        shutil.rmtree(root)
        if child.returncode != 0 or child.stderr != "":
            failures.append((child.returncode, child.stderr[-600:]))
    assert failures == [], f"{len(failures)} of {COLLECTOR_RUNS} runs failed"
