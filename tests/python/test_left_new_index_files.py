"""The files a process makes to give a linked index a file of its own, and their journals: none
stays in `.tovik` for good. A file left by a maker killed while it waits for the folder's turn is
judged by its flock, which a live maker holds: one nobody holds is removed, with its journal, by
whoever next has the turn, so that the names a maker tries are never all taken. Such makers run
here as process 1 of PID namespaces of their own, as in containers sharing a project: every one of
them has the same PID, and that PID is alive on the host. A maker that ends normally leaves
nothing, also where a copy of the project made with hard links (`cp -al`) linked the journal of the
file it filled, and the copy went once the maker had ended."""

import fcntl
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import backdate

# Bounds every child process and every observed wait of these tests; none comes near it.
CHILD_TIMEOUT_S = 60

# Prints the count of the project at argv[1].
COUNT = """
    import sys, tovik_native
    print(tovik_native.Vurav(sys.argv[1]).count(), flush=True)
    """

NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc"]


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


@pytest.fixture(scope="module")
def pid_namespaces():
    """Skips where this process may not start one in a PID namespace of its own."""
    try:
        done = subprocess.run(NAMESPACE + ["true"], capture_output=True, text=True, timeout=CHILD_TIMEOUT_S)
    except FileNotFoundError:
        pytest.skip("unshare(1) is not installed")
    if done.returncode != 0:
        pytest.skip(f"no PID namespace may be made here: {done.stderr.strip()}")


def start_namespaced_count(children, proj):
    """Starts COUNT on `proj` as process 1 of a PID namespace of its own, in a session of its own
    (which the namespace's process shares with `unshare`); it joins `children`."""
    child = subprocess.Popen(NAMESPACE + [sys.executable, "-c", textwrap.dedent(COUNT), str(proj)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
                             start_new_session=True)
    children.append(child)
    return child


def kill_session(child):
    """Kills `unshare` and the namespace's process with it, and waits until both are gone: the
    namespace's process is reaped by `unshare`, or otherwise seen gone from /proc."""
    inner = children_of(child.pid)
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    child.wait(timeout=CHILD_TIMEOUT_S)
    wait_until(lambda: all(gone(pid) for pid in inner), "the namespace's process gone")


def children_of(pid):
    """The host PIDs of the processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def gone(pid):
    """Whether process `pid` has ended: no entry, or a zombie (its files are closed by then)."""
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def wait_until(observed, what):
    end = time.monotonic() + CHILD_TIMEOUT_S
    while not (seen := observed()):
        assert time.monotonic() < end, f"never observed: {what}"
        time.sleep(0.0005)
    return seen


def new_index_files(tovik):
    return sorted(n for n in os.listdir(tovik) if ".new-index-" in n)


def made_by_process_1(tovik):
    """The files under way or left by a process 1, without their journals."""
    return {n for n in os.listdir(tovik) if n.startswith("atlas.sqlite.new-index-1-") and not n.endswith("-journal")}


@pytest.fixture
def scanned(native, make_project):
    proj = backdate(make_project({f"m{i}.py": f"def f{i}():\n    return {i}\n" for i in range(3)}))
    native.Vurav(str(proj)).scan()
    return proj, proj / ".tovik"


def test_makers_killed_while_they_wait_for_the_turn_leave_nothing_for_good(native, scanned, tmp_path, children,
                                                                         pid_namespaces):
    """Process 1 of one PID namespace after another meets the index linked, makes its file and is
    killed while it waits for the folder's turn, which an opener holds, more often than a maker
    once tried names: each later one still makes a file. The next open that gives the name a file
    of its own removes every one of them and their journals; and the next process 1 opens."""
    proj, tovik = scanned
    elsewhere = tmp_path / "elsewhere.sqlite"
    os.link(tovik / "atlas.sqlite", elsewhere)
    turn = os.open(tovik, os.O_RDONLY | os.O_DIRECTORY)
    try:
        # An opener in its turn: a giver waits for it to end.
        fcntl.flock(turn, fcntl.LOCK_SH)
        for kill in range(17):
            before = made_by_process_1(tovik)
            maker = start_namespaced_count(children, proj)
            try:
                wait_until(lambda: made_by_process_1(tovik) - before or maker.poll() is not None,
                           f"a new file of kill {kill}")
                assert maker.poll() is None, f"kill {kill}: the maker made no file: {maker.communicate()}"
            finally:
                kill_session(maker)
    finally:
        os.close(turn)
        os.unlink(elsewhere)

    native.Vurav(str(proj)).count()
    os.link(tovik / "atlas.sqlite", elsewhere)
    native.Vurav(str(proj)).count()
    os.unlink(elsewhere)
    assert new_index_files(tovik) == []

    os.link(tovik / "atlas.sqlite", elsewhere)
    maker = start_namespaced_count(children, proj)
    out, err = maker.communicate(timeout=CHILD_TIMEOUT_S)
    assert maker.returncode == 0, err
    # What it answered is what the index it gave the name holds.
    assert out == f"{native.Vurav(str(proj)).count()}\n"
    assert os.stat(tovik / "atlas.sqlite").st_nlink == 1 and new_index_files(tovik) == []


# ---------------------------------------------------------------------------------------------
# A maker that ends normally

# Makers started, at most, until one's journal is linked before its commit; nearly every one is.
TRIES = 50


def link_journal_when_made(tovik, link, maker):
    """Links the journal of a new file to `link` as soon as one appears in `tovik`, as a copy made
    with hard links then would, while `maker` runs; returns the first bytes the journal holds once
    linked, or None where the maker ended first."""
    end = time.monotonic() + CHILD_TIMEOUT_S
    while maker.poll() is None and time.monotonic() < end:
        for name in os.listdir(tovik):
            if ".new-index-" in name and name.endswith("-journal"):
                try:
                    os.link(tovik / name, link)
                except FileNotFoundError:
                    continue
                with open(link, "rb") as journal:
                    return journal.read(8)
    return None


def test_a_journal_a_copy_linked_while_the_new_file_was_filled_is_not_left(native, scanned, tmp_path, children):
    """`cp -al P snapshot; rm -rf snapshot` while a process fills the new file for a linked index:
    the copy links that file's journal before the commit that would delete it, and goes once the
    process has ended normally. Nothing of the process's new file is left in `.tovik`."""
    proj, tovik = scanned
    elsewhere = tmp_path / "elsewhere.sqlite"
    copied = tmp_path / "copied-journal"
    for _ in range(TRIES):
        os.link(tovik / "atlas.sqlite", elsewhere)
        maker = subprocess.Popen([sys.executable, "-c", textwrap.dedent(COUNT), str(proj)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=child_env())
        children.append(maker)
        head = link_journal_when_made(tovik, copied, maker)
        _, err = maker.communicate(timeout=CHILD_TIMEOUT_S)
        assert maker.returncode == 0, err
        os.unlink(elsewhere)
        if head is None:
            continue
        os.unlink(copied)
        # SQLite writes a journal's header only as its commit begins: a header still blank was
        # linked before the commit came to delete the journal.
        if not head.strip(b"\0"):
            break
    else:
        pytest.skip("no journal of a new file was linked here before its commit")
    assert new_index_files(tovik) == []
