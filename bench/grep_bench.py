"""grep_spans against ripgrep, measured as a user calls it: from Python, over every hit (no limit),
against `rg -j1 -F -n` given exactly the files grep_spans searches, its output read by this process
as grep_spans' hits are. The two run interleaved, round after round, and the medians are compared.
The project is a copy of the .py files of a real tree (by default the interpreter's standard library)
made a git repository, as a real project is. Prints figures; asserts nothing.

Run with the module on PYTHONPATH: python3 bench/grep_bench.py [ROOT ...] [--rounds N] [--keep]"""

import argparse
import shutil
import subprocess
import sys
import sysconfig
import tempfile

import tovik_native

from bench_support import commit_all, copy_python_files, figure, interleaved_medians, remove_unless_kept

# (query, what it stands for, goal for grep_spans / rg): the most hits, a few hits, none.
QUERIES = [
    ("self", "many hits", "<= 1.3"),
    ("NotImplementedError(\"", "few hits", "<= 1.2"),
    ("zq_absent_token_qz", "no hit", "<= 1.2"),
]
UNLIMITED = 2**64 - 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("roots", nargs="*")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    roots = args.roots or [sysconfig.get_path("stdlib")]
    if shutil.which("rg") is None:
        print("ripgrep (rg) is not installed: no grep figures")
        return 0

    work = tempfile.mkdtemp(prefix="grep-bench-")
    try:
        copied = copy_python_files(roots, work)
        git = commit_all(work)
        vurav = tovik_native.Vurav(work)
        # The files grep_spans searches, in its order: the same walk and access check.
        files = vurav.glob_python_files("**/*.py", UNLIMITED)
        print(f"project: {copied} files copied, {len(files)} searched, git repository: {git}; "
              f"medians of {args.rounds} interleaved rounds")
        print(f"{'query':<26} {'hits':>8} {'grep_spans':>12} {'rg -j1 -F':>12} {'ratio':>7}")
        for query, what, goal in QUERIES:
            counts = {}

            def ours():
                counts["ours"] = len(vurav.grep_spans(query, UNLIMITED))

            def rg():
                out = subprocess.run(["rg", "-j1", "-F", "-n", "--no-config", "--no-ignore", "--hidden", "-e", query,
                                      "--", *files], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
                counts["rg"] = out.count(b"\n")

            ours_ms, rg_ms = interleaved_medians([ours, rg], args.rounds)
            print(f"{query:<26} {counts['ours']:>8} {ours_ms:>9.2f} ms {rg_ms:>9.2f} ms {ours_ms / rg_ms:>6.2f}x")
            if counts["ours"] != counts["rg"]:
                print(f"  (hit counts differ: rg {counts['rg']})")
            figure(f"grep_spans {what} ({query!r}, {counts['ours']} hits) / rg -j1 -F", f"{ours_ms / rg_ms:.2f}", goal)
    finally:
        remove_unless_kept(work, args.keep)
    return 0


if __name__ == "__main__":
    sys.exit(main())
