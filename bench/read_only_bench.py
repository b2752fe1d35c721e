"""A query on an index that cannot be written, against the same query on a fresh writable index.

A project of n and 4n files is scanned, then bind-mounted read-only (root only; skipped otherwise).
Each query on the read-only index walks the project as a scan would and checks that the walk holds
every stored path; where the files' times moved (a copy by `cp -a` after the scan, as one onto a mount
gives), every query also compares the files' content hashes, read once an object and then known by
their statuses. Timed: the first query of a new object, and the median of later queries, each against
the median query of a writable index that needs no rescan. The answers must be the writable index's.

Run with the module on PYTHONPATH:
    python3 bench/read_only_bench.py [--files N] [--rounds N] [--keep]
Prints figures; asserts nothing."""

import argparse
import gc
import os
import statistics
import subprocess
import tempfile

import tovik_native

from bench_support import backdate, figure, remove_unless_kept, time_ms

FILES_PER_FOLDER = 25
QUERY = "work_1"


def make_project(root, count):
    for i in range(count):
        folder = os.path.join(root, f"pkg{i // FILES_PER_FOLDER}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"mod{i}.py"), "w") as f:
            f.write(
                "import os\n\n\n"
                f"def work_{i}(path):\n    return os.path.join(path, '{i}')\n\n\n"
                f"class Holder{i}:\n    def get(self):\n        return {i}\n"
            )
    backdate(root)


def answer(vurav):
    return sorted(hit["qualified_name"] for hit in vurav.search(QUERY, 10))


def mount_read_only(source, target):
    os.makedirs(target)
    subprocess.run(["mount", "--bind", source, target], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", target], check=True)


def measure(work, count, rounds, times_moved):
    label = f"{count} files" + (", times moved" if times_moved else "")
    root = os.path.join(work, f"proj{count}{'m' if times_moved else ''}")
    make_project(root, count)
    writable = tovik_native.Vurav(root)
    writable.scan()
    expected = answer(writable)
    mounted = root
    if times_moved:
        # A copy keeping times, with its index, as one taken onto a mount: every change time moved.
        mounted = root + "-copy"
        subprocess.run(["cp", "-a", root, mounted], check=True)
    view = root + "-ro"
    mount_read_only(mounted, view)
    try:
        first = []
        for _ in range(3):
            gc.collect()
            ms = time_ms(lambda: answer(tovik_native.Vurav(view)))
            first.append(ms)
        read_only = tovik_native.Vurav(view)
        same = answer(read_only) == expected
        fresh_ms, later_ms = [], []
        for _ in range(rounds):
            fresh_ms.append(time_ms(lambda: answer(writable)))
            later_ms.append(time_ms(lambda: answer(read_only)))
        fresh, later = statistics.median(fresh_ms), statistics.median(later_ms)
        print(f"{label}: writable fresh query {fresh:.1f} ms, read-only first query (new object, median of 3) "
              f"{statistics.median(first):.1f} ms, read-only later query {later:.1f} ms, same answers: {same}")
        figure(f"read-only later query / fresh writable query ({label})", f"{later / fresh:.2f}x", "<= 1.5x")
        figure(f"read-only first query of a new object / fresh writable query ({label})",
               f"{statistics.median(first) / fresh:.2f}x", "none")
        figure(f"read-only answers as the writable index ({label})", same, True)
        del read_only
        gc.collect()
    finally:
        if subprocess.run(["umount", view], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", view], check=True)
    del writable


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=1000, help="n: the smaller project (the larger holds 4n)")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("skipped: read-only bind mounts need root")
        return
    work = tempfile.mkdtemp(prefix="tovik-read-only-bench-")
    try:
        for count in (args.files, 4 * args.files):
            for times_moved in (False, True):
                measure(work, count, args.rounds, times_moved)
    finally:
        remove_unless_kept(work, args.keep)


if __name__ == "__main__":
    main()
