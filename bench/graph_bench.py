"""Graph analyses speed, each method of Vurav called from Python, on scanned copies of real trees.

Cold and warm on sympy (Debian's python3-sympy; about 36k artifacts and 150k call edges): the engine
keeps what it loaded while the index is unchanged, so a warm call is the median of repeated calls
and a first call is the median of calls each made right after a real change (one file edited and
the project rescanned). Then detect_patterns on 8 copies of the standard library: its median, and
whether the calls right after it stay warm (its own write of the patterns table changes nothing
they are made of).

Run with the module on PYTHONPATH:
    python3 bench/graph_bench.py [--sympy DIR] [--copies N] [--rounds N] [--cold-rounds N] [--keep]
Prints figures; asserts nothing."""

import argparse
import os
import sqlite3
import sys
import sysconfig
import tempfile
import time

import tovik_native

from bench_support import copy_python_files, figure, interleaved_medians, remove_unless_kept, time_ms

SYMPY = "/usr/lib/python3/dist-packages/sympy"


def largest_questions(vurav):
    """The most imported project file and the most called name (callee texts are stored as written
    at the call site)."""
    db = sqlite3.connect(vurav.health()["db_path"])
    try:
        counts = [db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in ("artifacts", "imports", "calls")]
        top_file = db.execute(
            "SELECT target_file FROM imports WHERE target_file IN (SELECT DISTINCT source_file FROM imports) "
            "GROUP BY target_file ORDER BY COUNT(DISTINCT source_file) DESC, target_file LIMIT 1").fetchone()[0]
        top_name = db.execute(
            "SELECT callee_qualified_name FROM calls GROUP BY callee_qualified_name "
            "ORDER BY COUNT(DISTINCT caller_qualified_name) DESC, callee_qualified_name LIMIT 1").fetchone()[0]
    finally:
        db.close()
    return counts, top_file, top_name


def scanned(roots, work, copies=1):
    files = copy_python_files(roots, work, copies)
    vurav = tovik_native.Vurav(work)
    start = time.perf_counter()
    vurav.scan()
    scan_s = time.perf_counter() - start
    (artifacts, imports, calls), top_file, top_name = largest_questions(vurav)
    print(f"{files} files, {artifacts} artifacts, {imports} import edges, {calls} call edges; scan {scan_s:.1f} s; "
          f"file {top_file}; name {top_name}")
    return vurav, top_file, top_name


def edited_file(work):
    """A small file of the project, which each cold round edits before its rescan."""
    for folder, _dirs, files in sorted(os.walk(work)):
        for name in sorted(files):
            if name.endswith(".py") and ".tovik" not in folder:
                return os.path.join(folder, name)
    raise RuntimeError("no Python file to edit")


def cold_and_warm(corpus, vurav, work, top_file, top_name, rounds, cold_rounds):
    cases = [
        ("detect_cycles", vurav.detect_cycles, "< 150"),
        ("get_dependents", lambda: vurav.get_dependents(top_file), "< 150"),
        ("get_dependencies", lambda: vurav.get_dependencies(top_file), "< 150"),
        ("analyze_file_impact", lambda: vurav.analyze_file_impact(top_file), "< 150"),
        ("analyze_function_impact", lambda: vurav.analyze_function_impact(top_name), "< 100"),
        ("find_duplicates", vurav.find_duplicates, "< 150"),
    ]
    target = edited_file(work)
    edits = 0

    def rescan():
        nonlocal edits
        edits += 1
        with open(target, "a") as f:
            f.write(f"\n# edit {edits}\n")
        vurav.scan()

    print(f"{'method':<28} {'warm ms':>9} {'first call after a rescan ms':>30}")
    for name, call, goal in cases:
        call()
        (warm,) = interleaved_medians([call], rounds)
        firsts = []
        for _ in range(cold_rounds):
            rescan()
            firsts.append(time_ms(call))
        first = sorted(firsts)[len(firsts) // 2]
        print(f"{name:<28} {warm:>9.1f} {first:>30.1f}")
        figure(f"[{corpus}] {name}, first call after a rescan, ms", f"{first:.1f}", goal)


def patterns_stay_warm(corpus, vurav, top_file, top_name, rounds):
    (patterns,) = interleaved_medians([vurav.detect_patterns], rounds)
    print(f"detect_patterns: median {patterns:.1f} ms ({len(vurav.detect_patterns())} patterns)")
    figure(f"[{corpus}] detect_patterns, ms", f"{patterns:.1f}", "< 150")
    for name, call in (("get_patterns", vurav.get_patterns), ("detect_cycles", vurav.detect_cycles),
                       ("analyze_function_impact", lambda: vurav.analyze_function_impact(top_name))):
        call()
        after = []
        for _ in range(rounds):
            vurav.detect_patterns()
            after.append(time_ms(call))
        (warm,) = interleaved_medians([call], rounds)
        ratio = sorted(after)[len(after) // 2] / warm
        print(f"{name} right after detect_patterns: {sorted(after)[len(after) // 2]:.1f} ms, warm {warm:.1f} ms")
        figure(f"[{corpus}] {name} right after detect_patterns / warm", f"{ratio:.2f}", "<= 1.5")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sympy", default=SYMPY)
    parser.add_argument("--copies", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cold-rounds", type=int, default=3, help="rescans per first-call figure")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    works = []
    try:
        if os.path.isdir(args.sympy):
            works.append(tempfile.mkdtemp(prefix="graph-bench-sympy-"))
            vurav, top_file, top_name = scanned([args.sympy], works[-1])
            cold_and_warm("sympy", vurav, works[-1], top_file, top_name, args.rounds, args.cold_rounds)
            del vurav
        else:
            print(f"{args.sympy} not found (apt-get install python3-sympy): no sympy figures")
        works.append(tempfile.mkdtemp(prefix="graph-bench-stdlib-"))
        corpus = f"stdlib x{args.copies}"
        vurav, top_file, top_name = scanned([sysconfig.get_path("stdlib")], works[-1], args.copies)
        patterns_stay_warm(corpus, vurav, top_file, top_name, args.rounds)
    finally:
        for work in works:
            remove_unless_kept(work, args.keep)
    return 0


if __name__ == "__main__":
    sys.exit(main())
