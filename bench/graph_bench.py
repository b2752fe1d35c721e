"""Graph analyses speed: the median time of each graph method of Vurav, called from Python, on a
scanned copy of large real trees (by default the interpreter's standard library and Debian's
dist-packages, the trees the other benchmarks use).

Run with the module on PYTHONPATH:
    python3 bench/graph_bench.py [ROOT ...] [--rounds N] [--keep]
Goals: detect_cycles, get_dependents, get_dependencies and both impact analyses under 100 ms each,
detect_patterns under 500 ms. Nothing is asserted; the figures are printed."""

import argparse
import os
import shutil
import sqlite3
import statistics
import sys
import sysconfig
import tempfile
import time

import tovik_native

DEFAULT_ROOTS = [sysconfig.get_path("stdlib"), "/usr/lib/python3/dist-packages"]


def copy_python_files(roots, destination):
    """Copies every .py file below each root into destination/tree<n>/, keeping the layout."""
    copied = 0
    for n, root in enumerate(roots):
        for folder, _dirs, files in os.walk(root):
            for name in files:
                if not name.endswith(".py"):
                    continue
                source = os.path.join(folder, name)
                target = os.path.join(destination, f"tree{n}", os.path.relpath(source, root))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                try:
                    shutil.copyfile(source, target)
                    copied += 1
                except OSError:
                    pass
    return copied


def median_ms(call, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def cold_median_ms(call, invalidate, rounds):
    """The median of first calls after the index changed (nothing kept from before)."""
    times = []
    for _ in range(rounds):
        invalidate()
        start = time.perf_counter()
        call()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("roots", nargs="*")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    roots = args.roots or [r for r in DEFAULT_ROOTS if os.path.isdir(r)]

    work = tempfile.mkdtemp(prefix="graph-bench-")
    try:
        files = copy_python_files(roots, work)
        atlas = tovik_native.Vurav(work)
        start = time.perf_counter()
        atlas.scan()
        scan_s = time.perf_counter() - start
        db = sqlite3.connect(atlas.health()["db_path"])
        calls = db.execute("SELECT COUNT(*) FROM calls").fetchone()[0]
        imports = db.execute("SELECT COUNT(*) FROM imports").fetchone()[0]
        artifacts = db.execute("SELECT COUNT(*) FROM artifacts").fetchone()[0]
        # The questions with the largest answers: the most imported project file and the most
        # called name (callee texts are stored as written at the call site).
        top_file = db.execute(
            "SELECT target_file FROM imports WHERE target_file IN (SELECT DISTINCT source_file FROM imports) "
            "GROUP BY target_file ORDER BY COUNT(DISTINCT source_file) DESC, target_file LIMIT 1").fetchone()[0]
        top_name = db.execute(
            "SELECT callee_qualified_name FROM calls GROUP BY callee_qualified_name "
            "ORDER BY COUNT(DISTINCT caller_qualified_name) DESC, callee_qualified_name LIMIT 1").fetchone()[0]
        top_caller = db.execute(
            "SELECT caller_qualified_name FROM calls WHERE callee_qualified_name = ? "
            "ORDER BY caller_qualified_name LIMIT 1", (top_name,)).fetchone()[0]
        db.close()
        print(f"{files} files, {artifacts} artifacts, {imports} import edges, {calls} call edges; "
              f"scan {scan_s:.1f} s")
        print(f"file: {top_file}; name: {top_name}; caller: {top_caller}")

        function_report = atlas.analyze_function_impact(top_name)
        file_report = atlas.analyze_file_impact(top_file)
        cases = [
            ("detect_cycles", atlas.detect_cycles, 100, f"{len(atlas.detect_cycles())} cycles"),
            ("get_dependents", lambda: atlas.get_dependents(top_file), 100,
             f"{len(atlas.get_dependents(top_file))} files"),
            ("get_dependencies", lambda: atlas.get_dependencies(top_file), 100,
             f"{len(atlas.get_dependencies(top_file))} files"),
            ("analyze_function_impact", lambda: atlas.analyze_function_impact(top_name), 100,
             f"{len(function_report['affected_items'])} items, {function_report['risk_level']}"),
            ("analyze_function_impact (a caller)", lambda: atlas.analyze_function_impact(top_caller), 100, ""),
            ("analyze_file_impact", lambda: atlas.analyze_file_impact(top_file), 100,
             f"{len(file_report['affected_items'])} items, {file_report['risk_level']}"),
            ("detect_patterns", atlas.detect_patterns, 500, f"{len(atlas.detect_patterns())} patterns"),
            ("get_patterns", atlas.get_patterns, None, ""),
            ("find_duplicates", atlas.find_duplicates, None, f"{len(atlas.find_duplicates())} pairs"),
        ]
        # The engine keeps the loaded graphs while the index is unchanged; "first call" is the cost
        # after a change (here the pattern store's write), which reloads them.
        print(f"{'method':<36} {'median ms':>10} {'first call':>11} {'goal ms':>8}  answer")
        for name, call, goal, answer in cases:
            ms = median_ms(call, args.rounds)
            first = cold_median_ms(call, atlas.detect_patterns, args.rounds) if goal == 100 else ms
            print(f"{name:<36} {ms:>10.1f} {first:>11.1f} {goal if goal else '-':>8}  {answer}")
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
