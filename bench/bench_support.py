"""What the Python benchmarks share: a throw-away project made of the .py files of real trees, timing
by medians of interleaved rounds, and the figure lines bench/run.sh gathers into its table.

A figure line reads `figure <what>: <measured> (goal <goal>)`; bench/run.sh takes every such line of
every benchmark as it stands."""

import os
import shutil
import sqlite3
import statistics
import subprocess
import time


def backdate(root, seconds=60):
    """Dates every file below root `seconds` back, as the files of a project nobody is editing. The
    staleness check judges a file by the later of its modification and status-change times, and
    this utime is itself a status change, dated now: what keeps a scan that follows from counting
    these files as written during it is the scan's own start, taken once the file system's time has
    moved on past them."""
    when = time.time() - seconds
    for folder, _dirs, files in os.walk(root):
        for name in files:
            os.utime(os.path.join(folder, name), (when, when), follow_symlinks=False)


def scan_runs(root):
    """The rows of scan_runs in the index of the project at root: how many scans it has run."""
    db = sqlite3.connect(os.path.join(root, ".tovik", "atlas.sqlite"))
    try:
        return db.execute("SELECT count(*) FROM scan_runs").fetchone()[0]
    finally:
        db.close()


def copy_python_files(roots, destination, copies=1):
    """Copies every .py file below each root into destination/copy<c>/tree<n>/, keeping the layout;
    linked files are copied as files, so nothing is written outside destination. The copies are
    dated in the past (see backdate)."""
    copied = 0
    for c in range(copies):
        for n, root in enumerate(roots):
            for folder, _dirs, files in os.walk(root):
                for name in files:
                    if not name.endswith(".py"):
                        continue
                    source = os.path.join(folder, name)
                    target = os.path.join(destination, f"copy{c}", f"tree{n}", os.path.relpath(source, root))
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    try:
                        shutil.copyfile(source, target)
                        copied += 1
                    except OSError:
                        pass
    backdate(destination)
    return copied


def remove_unless_kept(work, keep):
    """Removes the folder work, or with keep says where it stays."""
    if keep:
        print(f"kept {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


def commit_all(project):
    """Makes project a git repository with every file committed, as a real project is; False when
    git is not usable here."""
    git = ["git", "-C", project, "-c", "user.name=bench", "-c", "user.email=bench@localhost"]
    try:
        for step in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "tree"]):
            subprocess.run(git + step, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError):
        return False
    return True


def time_ms(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1000


def interleaved_medians(calls, rounds):
    """Runs each call once per round, round after round, and gives each call's median in ms."""
    times = [[] for _ in calls]
    for _ in range(rounds):
        for i, call in enumerate(calls):
            times[i].append(time_ms(call))
    return [statistics.median(t) for t in times]


def figure(what, measured, goal):
    """Prints one figure line for the summary table of bench/run.sh."""
    print(f"figure {what}: {measured} (goal {goal})", flush=True)
