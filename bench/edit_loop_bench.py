"""The edit loop of editors' save hooks and coding tools, timed from Python: edit one file at some
offset into a second, search at once (the staleness check sees the edit and scans), search again
1.1 s later (nothing changed: no scan is needed). Per edit: the scans it cost (rows of scan_runs)
and the time of both searches against that of one full scan; the answers must name the edit's new
function every time.

On a project of about 700 files of the standard library and on one of 20 files, with the edits
spread over several offsets into a second, since the cost of an edit queried in its own second is
what this measures.

Run with the module on PYTHONPATH:
    python3 bench/edit_loop_bench.py [--files N] [--rounds N] [--keep]
Prints figures; asserts nothing."""

import argparse
import os
import shutil
import statistics
import sysconfig
import tempfile
import time

import tovik_native

from bench_support import backdate, figure, remove_unless_kept, scan_runs, time_ms

OFFSETS = (0.05, 0.3, 0.6, 0.9)
AGAIN_AFTER_S = 1.1


def standard_library_project(destination, count):
    """The first `count` .py files of the standard library (by sorted path), with their layout."""
    stdlib = sysconfig.get_path("stdlib")
    copied = 0
    for folder, dirs, files in os.walk(stdlib):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "dist-packages", "test", "tests"))
        for name in sorted(files):
            if copied == count:
                return copied
            if name.endswith(".py"):
                target = os.path.join(destination, os.path.relpath(os.path.join(folder, name), stdlib))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(os.path.join(folder, name), target)
                copied += 1
    return copied


def small_project(destination, count):
    os.makedirs(destination)
    for i in range(count):
        with open(os.path.join(destination, f"mod{i}.py"), "w") as f:
            f.write(f"import os\n\n\ndef work_{i}(path):\n    return os.path.join(path, '{i}')\n")
    return count


def edit_loop(label, root, rounds):
    backdate(root)
    vurav = tovik_native.Vurav(root)
    vurav.scan()
    full_ms = []
    edited = os.path.join(root, "edited_here.py")
    scans, loop_ms, right = [], [], 0
    n = 0
    for _ in range(rounds):
        for offset in OFFSETS:
            time.sleep((offset - time.time() % 1) % 1)
            before = scan_runs(root)
            with open(edited, "w") as f:
                f.write(f"def edit_loop_rev{n}():\n    return {n}\n")
            found = []
            first = time_ms(lambda: found.append(vurav.search("edit_loop_rev")))
            time.sleep(AGAIN_AFTER_S)
            second = time_ms(lambda: found.append(vurav.search("edit_loop_rev")))
            fresh = tovik_native.Vurav(root).search("edit_loop_rev")
            want = [f"edited_here.edit_loop_rev{n}"]
            right += all([h["qualified_name"] for h in hits] == want for hits in (*found, fresh))
            scans.append(scan_runs(root) - before)
            loop_ms.append(first + second)
            full_ms.append(time_ms(vurav.scan))  # interleaved, so that both see the same load
            n += 1
    full_scan_ms = statistics.median(full_ms)
    edit_ms = statistics.median(loop_ms)
    print(f"[{label}] full scan {full_scan_ms:.0f} ms; scans per edit {scans}; both searches per edit, median "
          f"{edit_ms:.0f} ms; answers right {right} of {n}")
    figure(f"edit loop, {label}: scans per edit (search at once, again 1.1 s after)",
           f"{statistics.mean(scans):.2f}", "1")
    if full_scan_ms >= 100:  # below that, the searches' own time outweighs the scan
        figure(f"edit loop, {label}: both searches per edit, in full scans' time",
               f"{edit_ms / full_scan_ms:.2f}", "< 1.2")
    figure(f"edit loop, {label}: edits answered with the latest name", f"{right} of {n}", f"{n} of {n}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=700)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tovik-edit-loop-")
    try:
        big = os.path.join(work, "stdlib")
        files = standard_library_project(big, args.files)
        edit_loop(f"{files} files", big, args.rounds)
        small = os.path.join(work, "small")
        edit_loop(f"{small_project(small, 20)} files", small, args.rounds)
    finally:
        remove_unless_kept(work, args.keep)


if __name__ == "__main__":
    main()
