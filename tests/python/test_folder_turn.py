"""Openers of an index and a process giving its linked name a file of its own take turns at the
index folder: an opener keeps the turn only while it opens and makes its first read, never through
a wait for another process's lock, and lets a process already waiting to give the name its own file
go first; an open whose own schema write meets a name given another file meanwhile follows the
name."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import backdate

# Bounds every child interpreter and every observed wait of these tests; none comes near it.
CHILD_TIMEOUT_S = 60


def project(make_project, native):
    proj = backdate(make_project({f"m{i}.py": "".join(f"def f{i}_{j}():\n    return {j}\n" for j in range(10))
                                  for i in range(3)}))
    count = native.Vurav(str(proj)).count()
    return proj, proj / ".tovik" / "atlas.sqlite", count


def wait_until(observed, what):
    end = time.monotonic() + CHILD_TIMEOUT_S
    while not observed():
        assert time.monotonic() < end, f"never observed: {what}"
        time.sleep(0.0005)


# The system calls a thread sleeps in (nanosleep, clock_nanosleep), by machine.
SLEEPS = {"x86_64": {35, 230}, "aarch64": {101, 115}}


def sleeping(pid):
    """Whether the main thread of process `pid` is in a sleep now, or was when it was stopped."""
    number = open(f"/proc/{pid}/syscall").read().split()[0]
    return number.isdigit() and int(number) in SLEEPS[os.uname().machine]


def state(pid):
    return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]


# ---------------------------------------------------------------------------------------------
# An opener waiting for another process's lock

COUNT = """
    import sys, tovik_native
    print("calling", flush=True)
    try:
        print(tovik_native.Vurav(sys.argv[1]).count(), flush=True)
    except Exception as e:
        print(type(e).__name__, e, flush=True)
    """


# How a user's sqlite3 keeps an opener waiting: a write holding the index exclusively, or a read
# of an index it switched to WAL mode, which the opener must set back before it reads.
HOLDS = {
    "exclusive": ["BEGIN EXCLUSIVE"],
    "wal": ["PRAGMA journal_mode = WAL", "BEGIN", "SELECT count(*) FROM sqlite_master"],
}


@pytest.mark.parametrize("hold", HOLDS)
def test_an_opener_stopped_while_it_waits_for_a_writer_holds_up_no_one(native, make_project, hold):
    """A user's sqlite3 holds the index; an opener waiting for it is stopped (in a debugger, say);
    the writer lets go and the index is linked under another name: the next open gives the name its
    own file and answers, the stopped opener holding nothing it waits with."""
    proj, db, count = project(make_project, native)
    writer = sqlite3.connect(db, isolation_level=None)
    opener = subprocess.Popen([sys.executable, "-c", textwrap.dedent(COUNT), str(proj)], stdout=subprocess.PIPE,
                              text=True)
    try:
        for statement in HOLDS[hold]:
            writer.execute(statement)
        assert opener.stdout.readline() == "calling\n"
        # Stopped while it sleeps in its wait rather than in the instant it tries again: an instant
        # a fast machine can miss is tried again. An opener that keeps the folder's turn through its
        # wait is stopped holding it.
        end = time.monotonic() + CHILD_TIMEOUT_S
        while True:
            assert time.monotonic() < end, "the opener was never stopped in its wait"
            wait_until(lambda: sleeping(opener.pid), "the opener sleeping in its wait")
            opener.send_signal(signal.SIGSTOP)
            wait_until(lambda: state(opener.pid) == "T", "the opener stopped")
            if sleeping(opener.pid):
                break
            opener.send_signal(signal.SIGCONT)
        writer.execute("ROLLBACK")
        writer.close()
        os.link(db, proj / "elsewhere.sqlite")
        assert native.Vurav(str(proj)).count() == count
        assert os.stat(db).st_nlink == 1 and os.stat(proj / "elsewhere.sqlite").st_nlink == 1
    finally:
        writer.close()
        opener.kill()
        opener.wait()


# ---------------------------------------------------------------------------------------------
# Openers looping while the index is linked and opened again

# Opens the project at ROOT in a loop on THREADS threads for SECONDS once started; prints the calls
# made, the start and end (monotonic, as every process reads it) of each call that said its index's
# name was given another file while it ran, and the other errors met.
LOOPING_OPENER = """
    import json, sys, threading, time, tovik_native
    root, seconds, threads = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    calls, replaced, errors = [], [], []
    def loop():
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            started = time.monotonic()
            try:
                tovik_native.Vurav(root).count()
                calls.append(1)
            except Exception as e:
                if str(e).endswith("was replaced by another process during this call"):
                    replaced.append((started, time.monotonic()))
                else:
                    errors.append(f"{type(e).__name__}: {e}")
    workers = [threading.Thread(target=loop) for _ in range(threads)]
    print("started", flush=True)
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(json.dumps({"calls": len(calls), "replaced": replaced, "errors": errors[:5]}), flush=True)
    """


@pytest.mark.parametrize("processes, threads", [(4, 3), (6, 1)])
def test_a_name_linked_again_and_again_among_looping_openers_opens_every_time(native, make_project, tmp_path,
                                                                             processes, threads):
    """Another process links the index under another name and opens the project, over and over,
    while others open it in a loop: each of its opens gives the name its own file ahead of the
    openers, and no opener fails, also where its own schema write meets a name given another file
    meanwhile, however slow the machine: a call says that the index was replaced only where it
    was, twice, while it ran."""
    proj, db, count = project(make_project, native)
    seconds = 3.0
    openers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(LOOPING_OPENER), str(proj), str(seconds),
                                 str(threads)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(processes)]
    try:
        for opener in openers:
            assert opener.stdout.readline() == "started\n"
        elsewhere = tmp_path / "elsewhere.sqlite"
        link_opens, failed, links = 0, [], []
        end = time.monotonic() + seconds - 0.5
        while time.monotonic() < end:
            before = time.monotonic()
            os.link(db, elsewhere)
            links.append((before, time.monotonic()))
            try:
                native.Vurav(str(proj)).count()
            except Exception as e:
                failed.append(f"{type(e).__name__}: {e}")
            finally:
                os.unlink(elsewhere)
            link_opens += 1
        results = []
        for opener in openers:
            out, err = opener.communicate(timeout=CHILD_TIMEOUT_S)
            assert opener.returncode == 0, err
            results.append(json.loads(out))
    finally:
        for opener in openers:
            opener.kill()
            opener.wait()
    assert link_opens > 0 and failed == []
    assert all(r["calls"] > 0 for r in results), results
    assert [e for r in results for e in r["errors"]] == []
    # A call may say that the index was replaced during it only where the name was given new files
    # twice while it ran: the linker linked it at least twice between the call's start and end (a
    # link is known to have been made between the two times read around it).
    unfounded = [(started, ended) for r in results for started, ended in r["replaced"]
                 if sum(before <= ended and after >= started for before, after in links) < 2]
    assert unfounded == [], unfounded
