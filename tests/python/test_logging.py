"""How log lines reach standard error: whole, one line at a time however long, and without the
interpreter lock while the output is slow to drain, since the reader may be a thread of the same
process (a notebook kernel, a capturing test runner) that needs that lock.

Logging is set up once per process, so each case runs in a fresh interpreter with a time limit
that only a hang reaches."""

import fcntl
import os
import re
import select
import subprocess
import sys
import textwrap

import pytest

from conftest import write_files

# The smallest pipe the kernel allows fills after a few lines, so a writer soon waits for the reader.
F_SETPIPE_SZ = 1031
SMALL_PIPE = 4096
HANG_LIMIT = 60

TIMESTAMP = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z"
LINE_START = re.compile("\x1b\\[2m" + TIMESTAMP + "\x1b\\[0m ")

FASTAPI_APP = {
    "app/__init__.py": "",
    "app/main.py": """\
        import requests
        from fastapi import APIRouter, FastAPI

        router = APIRouter(prefix="/items")


        @router.get("/{item_id}")
        def read_item(item_id: int):
            return helper(item_id)


        def helper(value):
            return value


        app = FastAPI()
        app.include_router(router)
        """,
}

# Standard error becomes a small pipe drained by a thread of the child itself; each read it makes
# needs the interpreter lock to hand the bytes to Python.
DRAINED_CHILD = """\
    import fcntl, os, sys, threading
    import tovik_native

    root, level, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, {F_SETPIPE_SZ}, {SMALL_PIPE})
    saved = os.dup(2)
    os.dup2(write_end, 2)
    os.close(write_end)
    chunks = []

    def drain():
        while data := os.read(read_end, 512):
            chunks.append(data)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    firewall = tovik_native.Firewall(root)
    atlas = tovik_native.Vurav(root)
    atlas.scan()
    tovik_native.init_logging(level)
    for _ in range(repeat):
        {call}
    os.dup2(saved, 2)  # the pipe's last write end closes: the reader sees its end
    reader.join()
    sys.stdout.write(b"".join(chunks).decode())
    """


@pytest.mark.parametrize(
    "level, call, repeat",
    [
        ("info", "firewall.analyze_file(os.path.join(root, 'app', 'main.py'))", 3000),
        ("trace", "firewall.check_import('requests')", 3000),
        ("trace", "atlas.analyze_fastapi_scaling()", 300),
        ("trace", "atlas.analyze_fastapi_router_topology()", 300),
        ("trace", "atlas.fastapi_truth_capsule(method='GET', path='/items/5')", 300),
    ],
    ids=["analyze_file", "check_import", "fastapi_scaling", "router_topology", "truth_capsule"],
)
def test_logging_to_a_pipe_drained_in_process_does_not_hang(tmp_path, level, call, repeat):
    root = write_files(tmp_path / "proj", FASTAPI_APP)
    code = textwrap.dedent(DRAINED_CHILD).format(F_SETPIPE_SZ=F_SETPIPE_SZ, SMALL_PIPE=SMALL_PIPE, call=call)
    env = {key: value for key, value in os.environ.items() if key != "TOVIK_LOG"}
    try:
        done = subprocess.run([sys.executable, "-c", code, str(root), level, str(repeat)], capture_output=True,
                              text=True, env=env, cwd=tmp_path, timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} at {level} level hung writing its log lines")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # Every call logs at least one line; the drained text holds them all, each whole.
    assert len(lines) >= repeat
    assert [line for line in lines if not LINE_START.match(line)] == []


def read_until_end(fd, child):
    """Everything written to `fd` until its end, read in small pieces so that writers wait; fails
    the test should nothing more come for a long time (a hang)."""
    chunks = []
    while True:
        ready, _, _ = select.select([fd], [], [], HANG_LIMIT)
        if not ready:
            child.kill()
            pytest.fail("the scans hung writing their log lines")
        data = os.read(fd, 1024)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


SCANNING_CHILD = """\
    import sys, threading
    import tovik_native

    tovik_native.init_logging("warn")
    errors = []

    def scan(root):
        try:
            tovik_native.Vurav(root).scan()
        except Exception as error:
            errors.append(repr(error))

    threads = [threading.Thread(target=scan, args=(root,)) for root in sys.argv[1:]]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(errors)
    """


def test_long_lines_of_many_threads_stay_whole(tmp_path):
    # Roots whose paths alone are nearly the size of a pipe's atomic write: every warning about one
    # of their files is longer than that, so the kernel would split it between other threads' lines.
    # (One root each: six scans of one index would also wait for each other's writes.)
    base = tmp_path
    while len(str(base)) < 3600:
        base = base / ("d" * 200)
    base = base / ("e" * (3790 - len(str(base)) - 1))
    roots = [base / f"root{k}" for k in range(6)]
    for root in roots:
        write_files(root, {f"broken_{i:03}.py": "def broken(:\n" for i in range(100)})
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, SMALL_PIPE)
    env = {key: value for key, value in os.environ.items() if key != "TOVIK_LOG"}
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCANNING_CHILD), *map(str, roots)], stderr=write_end,
                             stdout=subprocess.PIPE, text=True, env=env, cwd=tmp_path)
    os.close(write_end)
    try:
        logged = read_until_end(read_end, child).decode()
        out, _ = child.communicate(timeout=HANG_LIMIT)
    finally:
        os.close(read_end)
        child.kill()
    assert out.strip() == "[]"
    lines = logged.splitlines()
    malformed = [line[:200] for line in lines if not LINE_START.match(line) or len(re.findall(TIMESTAMP, line)) != 1]
    assert malformed == []
    # Each scan warns about every broken file, and each warning exceeds a pipe's atomic write.
    failures = [line for line in lines if "Failed to parse file" in line]
    assert len(failures) == 6 * 100
    assert min(len(line.encode()) for line in failures) > 4096


def test_scans_log_after_a_subinterpreter_has_run(run_python, make_project):
    # Once a subinterpreter has existed, the interpreter's own "does this thread hold the lock?"
    # answers yes on every thread; a scan logs from a thread that gave the lock up, which must not
    # be mistaken for one that holds it.
    pytest.importorskip("_testcapi")
    root = make_project({f"mod{i}.py": f"def f{i}():\n    return {i}\n" for i in range(5)})
    result = run_python(f"""\
        import _testcapi
        import tovik_native

        assert _testcapi.run_in_subinterp("pass") == 0
        tovik_native.init_logging("trace")
        print(tovik_native.Vurav({str(root)!r}).scan()["files_scanned"])
        """, env={"TOVIK_LOG": None})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "5"
    lines = result.stderr.splitlines()
    assert any("mod4.py" in line for line in lines)
    assert [line for line in lines if not LINE_START.match(line)] == []


EXITING_CHILD = """\
    import sys, threading, time
    import tovik_native

    root, delay_ms = sys.argv[1], int(sys.argv[2])
    tovik_native.init_logging("trace")
    running = threading.Barrier(5)

    def work():
        firewall = tovik_native.Firewall(root)
        running.wait()
        while True:
            firewall.check_import("requests")

    for _ in range(4):
        threading.Thread(target=work, daemon=True).start()
    running.wait()
    time.sleep(delay_ms / 1000)
    """


@pytest.mark.parametrize("delay_ms", [0, 5, 50])
def test_exit_while_daemon_threads_log_is_clean(tmp_path, delay_ms):
    # Each log line gives the interpreter lock up and takes it back; a thread that comes back
    # while the interpreter finalizes must stop there, not unwind or return into Python.
    root = write_files(tmp_path / "proj", {"app.py": "import requests\n"})
    env = {key: value for key, value in os.environ.items() if key != "TOVIK_LOG"}
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(EXITING_CHILD), str(root), str(delay_ms)],
                              capture_output=True, text=True, env=env, cwd=tmp_path, timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail("the interpreter did not exit while daemon threads were logging")
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stderr.splitlines()
    assert any("Import checked" in line for line in lines)
    assert [line for line in lines if not LINE_START.match(line)] == []
