"""Scans that run while the project changes under them: files rewritten or commits made while
several scans of one project run (threads, or other processes), and a change that lands while a
single scan reads the files. Whichever scan commits last, the index must never pass for fresh while
it holds an older revision: once the changes stop, a new object answers with the last one."""

import ctypes
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import backdate, scan_runs

REVISIONS = 40
ROUNDS = 3
FILLER = 80
CHILD_TIMEOUT_S = 120
GIT = shutil.which("git")
GIT_ARGS = ["-c", "user.name=t", "-c", "user.email=t@e", "-c", "commit.gpgsign=false"]

SCANNER = """
import pathlib, sys, tovik_native
root = pathlib.Path(sys.argv[1])
v = tovik_native.Vurav(str(root))
print("ready", flush=True)
while not (root.parent / "stop").exists():
    v.scan()
"""


def git(root, *args):
    subprocess.run([GIT, *GIT_ARGS, *args], cwd=root, check=True, capture_output=True)


def save(path, text, mtime):
    # Written aside and moved in, as editors save: a scan reads one whole revision or another.
    aside = path.with_name(path.name + ".new")
    aside.write_text(text)
    os.utime(aside, (mtime, mtime))
    os.replace(aside, path)


def write_revision(root, rev, mtime):
    save(root / "target.py", f"def target_rev{rev}():\n    return {rev}\n", mtime)


def make_round_project(tmp_path, n):
    root = tmp_path / f"round{n}" / "proj"
    root.mkdir(parents=True)
    for i in range(FILLER):
        (root / f"work{i}.py").write_text(f"import os\n\ndef work{i}():\n    return os.getcwd()\n" * 4)
    return root


class ThreadScanners:
    def __init__(self, native, root, count):
        self.native = native
        self.stop = threading.Event()
        self.errors = []
        self.threads = [threading.Thread(target=self.loop, args=(root,)) for _ in range(count)]
        for thread in self.threads:
            thread.start()

    def loop(self, root):
        try:
            v = self.native.Vurav(str(root))
            while not self.stop.is_set():
                v.scan()
        except Exception as e:  # reported by finish(), on the test's thread; the text only, so that
            self.errors.append(f"{type(e).__name__}: {e}")  # no traceback keeps this thread's object

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(CHILD_TIMEOUT_S)
        assert self.errors == []


class ProcessScanners:
    def __init__(self, native, root, count):
        self.root = root
        self.children = [
            subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCANNER), str(root)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
            for _ in range(count)
        ]
        for child in self.children:
            assert child.stdout.readline() == "ready\n"

    def finish(self):
        (self.root.parent / "stop").write_text("")
        for child in self.children:
            try:
                _, err = child.communicate(timeout=CHILD_TIMEOUT_S)
            finally:
                child.kill()
            assert child.returncode == 0, err


SCANNERS = {"threads": (ThreadScanners, 2), "processes": (ProcessScanners, 4)}


def run_round(native, root, scanners, edit):
    """Revision 0 is scanned first; the others are written while the scanners run."""
    edit(root, 0)
    native.Vurav(str(root)).scan()
    kind, count = SCANNERS[scanners]
    running = kind(native, root, count)
    try:
        time.sleep(0.1)
        for rev in range(1, REVISIONS):
            edit(root, rev)
            time.sleep(0.01)
    finally:
        running.finish()
    return [hit["qualified_name"] for hit in native.Vurav(str(root)).search("target_rev")]


@pytest.mark.parametrize("scanners", SCANNERS)
def test_file_rewritten_during_scans_is_found_at_its_last_revision(native, tmp_path, scanners):
    # Each revision one whole second newer than the last, as the staleness check compares seconds.
    base = int(time.time())
    answers = [
        run_round(native, make_round_project(tmp_path, n), scanners, lambda root, rev: write_revision(root, rev, base + rev))
        for n in range(ROUNDS)
    ]
    assert answers == [[f"target.target_rev{REVISIONS - 1}"]] * ROUNDS


@pytest.mark.skipif(GIT is None, reason="git is not installed")
def test_commits_during_scans_are_found_at_the_last_commit(native, tmp_path):
    # Every revision keeps one modification time, so only the moving HEAD tells them apart.
    mtime = int(time.time()) - 100

    def commit_revision(root, rev):
        write_revision(root, rev, mtime)
        if rev == 0:
            git(root, "init", "-q")
            git(root, "add", "-A")
        git(root, "commit", "-qam", f"revision {rev}")

    answers = [run_round(native, make_round_project(tmp_path, n), "threads", commit_revision) for n in range(ROUNDS)]
    assert answers == [[f"target.target_rev{REVISIONS - 1}"]] * ROUNDS


# One scan, and a change that lands while it reads the files. Every file carries the revision, so
# that some are read before the change and some after, whatever order the file system lists them
# in; the change comes well after the scan starts and well before its reading ends.
WORK_FILES = 20
WORK_FUNCTIONS = 1000
CHANGE_AFTER_S = 0.3


def write_work_files(root, rev, mtime):
    for i in range(WORK_FILES):
        body = "".join(f"def work_{i}_{j}(a, b):\n    return helper(a) + b\n\n" for j in range(WORK_FUNCTIONS))
        save(root / f"work{i}.py", f"def marker_{i}_rev{rev}():\n    return {rev}\n\n" + body, mtime)


def change_file_times(root, mtime):
    write_work_files(root, 1, mtime + 1)


def commit_keeping_file_times(root, mtime):
    write_work_files(root, 1, mtime)
    git(root, "commit", "-qam", "revision 1")


MID_SCAN_CHANGES = {
    "files_rewritten": change_file_times,
    "commit_with_unchanged_times": pytest.param(
        commit_keeping_file_times, marks=pytest.mark.skipif(GIT is None, reason="git is not installed")),
}


@pytest.mark.parametrize("change", MID_SCAN_CHANGES.values(), ids=MID_SCAN_CHANGES.keys())
def test_change_during_a_scan_is_seen_by_the_next_staleness_check(native, tmp_path, change):
    root = tmp_path / "proj"
    root.mkdir()
    mtime = int(time.time()) - 100
    write_work_files(root, 0, mtime)
    if GIT is not None:
        git(root, "init", "-q")
        git(root, "add", "-A")
        git(root, "commit", "-qm", "revision 0")
    errors = []

    def scan():
        try:
            native.Vurav(str(root)).scan()
        except Exception as e:  # reported below, on the test's thread
            errors.append(f"{type(e).__name__}: {e}")

    scanner = threading.Thread(target=scan)
    scanner.start()
    time.sleep(CHANGE_AFTER_S)
    change(root, mtime)
    scanner.join(CHILD_TIMEOUT_S)
    assert errors == []
    v = native.Vurav(str(root))
    assert v.search("_rev0", 1000) == []
    assert len(v.search("_rev1", 1000)) == WORK_FILES


# Edits in the very second that the last scan began. The staleness check compares whole seconds,
# so a scan must not record that second as read: writes can still land in it afterwards, and
# nothing later would tell them apart from what the scan saw.
SAME_SECOND_ROUNDS = 3
SAME_SECOND_FILLER = 400


def same_second_project(tmp_path, n):
    root = tmp_path / f"second{n}" / "proj"
    root.mkdir(parents=True)
    for i in range(SAME_SECOND_FILLER):
        (root / f"m{i:03}.py").write_text(f"def filler_{i}():\n    return {i}\n")
    return root


def at_start_of_second():
    time.sleep(1.02 - time.time() % 1)


def target_names(v):
    return [hit["qualified_name"] for hit in v.search("target_rev")]


def search_between_writes(native, root):
    v = native.Vurav(str(root))
    at_start_of_second()
    (root / "a_target.py").write_text("def target_rev0(): pass\n")
    assert target_names(v) == ["a_target.target_rev0"]
    (root / "a_target.py").write_text("def target_rev1(): pass\n")
    return v


def scan_on_another_thread(native, root):
    v = native.Vurav(str(root))
    at_start_of_second()
    (root / "a_target.py").write_text("def target_rev0(): pass\n")
    scanner = threading.Thread(target=lambda: native.Vurav(str(root)).scan())
    scanner.start()
    # Whether it lands while the scan reads or after it ends, the write is in the scan's second.
    time.sleep(0.03)
    (root / "a_target.py").write_text("def target_rev1(): pass\n")
    scanner.join(CHILD_TIMEOUT_S)
    return v


SAME_SECOND_EDITS = {"search_between_writes": search_between_writes, "scan_on_another_thread": scan_on_another_thread}


@pytest.mark.parametrize("edit", SAME_SECOND_EDITS.values(), ids=SAME_SECOND_EDITS.keys())
def test_edit_in_the_second_of_the_last_scan_is_seen(native, tmp_path, edit):
    answers = []
    for n in range(SAME_SECOND_ROUNDS):
        root = same_second_project(tmp_path, n)
        native.Vurav(str(root)).scan()
        v = edit(native, root)
        answers.append((target_names(v), target_names(native.Vurav(str(root)))))
    assert answers == [(["a_target.target_rev1"], ["a_target.target_rev1"])] * SAME_SECOND_ROUNDS


def test_unchanged_project_scanned_in_a_later_second_is_not_scanned_again(native, tmp_path):
    root = backdate(same_second_project(tmp_path, 0), 10)
    first = native.Vurav(str(root))
    first.scan()
    second = native.Vurav(str(root))
    for _ in range(5):
        assert [h["symbol_name"] for h in first.search("filler_7", 1)] == ["filler_7"]
        assert [h["symbol_name"] for h in second.search("filler_8", 1)] == ["filler_8"]
    assert scan_runs(root) == 1


# The edit loop of editors' save hooks and coding tools: edit, query at once, query again a little
# later. The first query must scan once and answer with the edit; the later one, with nothing
# changed, must not scan again, wherever in its second the edit landed, even though the edit and
# the scan's start often fall in one tick of the clock the file system dates files with.
EDIT_OFFSETS = (0.05, 0.3, 0.6, 0.9)
QUERY_AGAIN_AFTER_S = 1.1


def test_edit_queried_at_once_costs_one_scan_and_is_answered_every_time(native, tmp_path):
    root = backdate(same_second_project(tmp_path, 0), 10)
    v = native.Vurav(str(root))
    v.scan()
    rounds = []
    for rev, offset in enumerate(EDIT_OFFSETS):
        time.sleep((offset - time.time() % 1) % 1)
        before = scan_runs(root)
        (root / "a_target.py").write_text(f"def target_rev{rev}(): pass\n")
        at_once = target_names(v)
        time.sleep(QUERY_AGAIN_AFTER_S)
        later = target_names(v)
        rounds.append((at_once, later, target_names(native.Vurav(str(root))), scan_runs(root) - before))
    assert rounds == [([f"a_target.target_rev{rev}"],) * 3 + (1,) for rev in range(len(EDIT_OFFSETS))]
    # The files each scan made to read the file system's time are gone with it.
    assert sorted(os.listdir(root / ".tovik")) == ["atlas.sqlite"]


# A scan killed at any point, its reading of the file system's time included, leaves nothing of its
# own in .tovik/: that file has no name where the file system offers unnamed files, and a later scan
# removes the named ones of processes that have ended (where it does not). Both ways are shown on
# every run: the first by watching .tovik/ while scans are killed (the stamps show up as touched
# files that were never created under a name), the second by refusing unnamed files to a child.
KILLS = 40
STAMP_PREFIX = ".scan-stamp-"
CC = shutil.which("cc") or shutil.which("gcc")


def stamp_files(root):
    return sorted(name for name in os.listdir(root / ".tovik") if name.startswith(STAMP_PREFIX))


class FolderWatch:
    """inotify on one folder: which names were created or moved in, and which were touched (their
    times set, as a scan touches its stamp file). A file without a name is reported under a name of
    its own that no creation ever announced."""

    IN_ATTRIB, IN_MOVED_TO, IN_CREATE, IN_Q_OVERFLOW = 0x4, 0x80, 0x100, 0x4000

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, os.fsencode(folder), self.IN_ATTRIB | self.IN_MOVED_TO | self.IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.created, self.touched = set(), set()

    def drain(self):
        while True:
            try:
                events = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return
            at = 0
            while at < len(events):
                _, mask, _, length = struct.unpack_from("iIII", events, at)
                name = events[at + 16:at + 16 + length].rstrip(b"\0").decode()
                assert not mask & self.IN_Q_OVERFLOW, "events were lost"
                (self.created if mask & (self.IN_CREATE | self.IN_MOVED_TO) else self.touched).add(name)
                at += 16 + length

    def close(self):
        os.close(self.fd)


def unnamed_files_work_in(folder):
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError:
        return False
    return True


def test_scans_killed_at_any_point_leave_nothing_where_unnamed_files_work(tmp_path):
    root = tmp_path / "proj"
    (root / ".tovik").mkdir(parents=True)
    if not unnamed_files_work_in(root / ".tovik"):
        pytest.skip("the file system here has no unnamed files (the named ones are tested below)")
    for i in range(5):
        (root / f"m{i}.py").write_text(f"def filler_{i}():\n    return {i}\n")
    watch = FolderWatch(root / ".tovik")
    try:
        for kill in range(KILLS):
            child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCANNER), str(root)],
                                     stdout=subprocess.PIPE, text=True)
            try:
                assert child.stdout.readline() == "ready\n"
                time.sleep(0.005 + 0.1 * kill / KILLS)
            finally:
                child.kill()
                child.wait(CHILD_TIMEOUT_S)
                child.stdout.close()
            watch.drain()
    finally:
        watch.close()
    listed = set(os.listdir(root / ".tovik"))
    unnamed = watch.touched - watch.created - listed
    assert (sorted(n for n in watch.created | watch.touched if n.startswith(STAMP_PREFIX)), bool(unnamed)) == ([], True)
    assert stamp_files(root) == []


# Refuses unnamed files (as a file system without them does) and, when the scan's `hold_at`-th named
# stamp file is made, says so on stdout and waits there to be killed.
NO_UNNAMED_FILES_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int opened(int dir, const char* path, int flags, mode_t mode, const char* real_name) {
  static int made;
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, real_name);
  int fd = real(dir, path, flags, mode);
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (fd >= 0 && (flags & O_CREAT) && strncmp(base, ".scan-stamp-", 12) == 0 && ++made == atoi(getenv("HOLD_AT"))) {
    if (write(1, "holding\n", 8) != 8) abort();
    for (;;) pause();
  }
  return fd;
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened(dir, path, flags, mode, "openat");
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened(dir, path, flags, mode, "openat64");
}
"""

SCAN_ONCE = """
import sys, tovik_native
tovik_native.Vurav(sys.argv[1]).scan()
"""


# (which named stamp file the child is killed holding: the scan's start's, or its end's after the
# start's was made and removed)
@pytest.mark.skipif(CC is None, reason="no C compiler to build the refusal of unnamed files")
@pytest.mark.parametrize("hold_at", [1, 2], ids=["killed-at-the-start", "killed-at-the-end"])
def test_a_killed_scans_named_stamp_is_removed_by_the_next_scan(native, tmp_path, hold_at):
    (tmp_path / "no_unnamed_files.c").write_text(NO_UNNAMED_FILES_SOURCE)
    shim = tmp_path / "no_unnamed_files.so"
    subprocess.run([CC, "-shared", "-fPIC", "-o", shim, tmp_path / "no_unnamed_files.c", "-ldl"], check=True,
                   capture_output=True)
    root = tmp_path / "proj"
    root.mkdir()
    (root / "app.py").write_text("def main():\n    return 1\n")
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    env = dict(os.environ, LD_PRELOAD=preload, HOLD_AT=str(hold_at))
    child = subprocess.Popen([sys.executable, "-c", SCAN_ONCE, str(root)], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "holding\n"
        left = stamp_files(root)
    finally:
        child.kill()
        child.wait(CHILD_TIMEOUT_S)
        child.stdout.close()
    # One file, the child's: at the end, the start's file was already removed by the scan itself.
    assert [name.split("-")[2] for name in left] == [str(child.pid)]
    native.Vurav(str(root)).scan()
    assert stamp_files(root) == []


def test_a_scan_removes_the_stamp_files_of_ended_processes(native, make_project):
    root = make_project()
    v = native.Vurav(str(root))
    ended = subprocess.Popen(["true"])
    ended.wait()
    live = f".scan-stamp-{os.getpid()}-1a2b-0"
    for name in (f".scan-stamp-{ended.pid}-1a2b-0", live):
        (root / ".tovik" / name).write_text("")
    v.scan()
    assert stamp_files(root) == [live]


# The local clock is not the file system's: a network file system dates writes by the server's
# clock, and a process's clock may run apart from the kernel's. A child whose clock runs 5 s ahead
# of or behind the file system's (its clock calls shifted by a preloaded library) edits twice
# within a second around a query, then runs the edit loop once: every edit is seen, at one scan.
CLOCK_SHIFT_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
int clock_gettime(clockid_t clock, struct timespec* now) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  int result = real(clock, now);
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) now->tv_sec += atol(getenv("CLOCK_SHIFT_S"));
  return result;
}
time_t time(time_t* out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (out) *out = now.tv_sec;
  return now.tv_sec;
}
int gettimeofday(struct timeval* now, void* zone) {
  struct timespec ts;
  (void)zone;
  clock_gettime(CLOCK_REALTIME, &ts);
  now->tv_sec = ts.tv_sec;
  now->tv_usec = ts.tv_nsec / 1000;
  return 0;
}
"""

SHIFTED_CLOCK_CHILD = """
import pathlib, sys, time, tovik_native
root = pathlib.Path(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from conftest import scan_runs
target = root / "a_target.py"

def names(v):
    return [hit["qualified_name"] for hit in v.search("target_rev")]

v = tovik_native.Vurav(str(root))
v.scan()
seen = []
for rev in range(0, 6, 2):
    time.sleep(1.02 - time.time() % 1)
    target.write_text(f"def target_rev{rev}(): pass\\n")
    names(v)
    target.write_text(f"def target_rev{rev + 1}(): pass\\n")
    seen.append(names(v))
before = scan_runs(root)
target.write_text("def target_rev9(): pass\\n")
at_once = names(v)
time.sleep(1.1)
print(repr((seen, at_once, names(v), scan_runs(root) - before)))
"""


@pytest.mark.skipif(CC is None, reason="no C compiler to build the clock shift")
@pytest.mark.parametrize("shift_s", [5, -5], ids=["clock-ahead", "clock-behind"])
def test_edits_are_seen_whatever_the_local_clock_says(tmp_path, shift_s):
    (tmp_path / "clock_shift.c").write_text(CLOCK_SHIFT_SOURCE)
    shim = tmp_path / "clock_shift.so"
    subprocess.run([CC, "-shared", "-fPIC", "-o", shim, tmp_path / "clock_shift.c", "-ldl"], check=True,
                   capture_output=True)
    root = tmp_path / "proj"
    root.mkdir()
    for i in range(WORK_FILES):
        (root / f"m{i:02}.py").write_text(f"def filler_{i}():\n    return {i}\n")
    backdate(root, 30)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    env = dict(os.environ, LD_PRELOAD=preload, CLOCK_SHIFT_S=str(shift_s))
    child = subprocess.run([sys.executable, "-c", SHIFTED_CLOCK_CHILD, str(root), os.path.dirname(__file__)], env=env, capture_output=True,
                           text=True, timeout=CHILD_TIMEOUT_S)
    assert child.returncode == 0, child.stderr
    seen = [[f"a_target.target_rev{rev}"] for rev in (1, 3, 5)]
    assert child.stdout.strip() == repr((seen, ["a_target.target_rev9"], ["a_target.target_rev9"], 1))
