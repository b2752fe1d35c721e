#!/usr/bin/env bash
# Runs the benchmarks against a built tree, then gathers their figures into one table at the end:
# each figure, its goal and the measured value or ratio. A benchmark states a figure by printing a
# line `figure <what>: <measured> (goal <goal>)`; the table is every such line of every section, as
# printed. None asserts a speed. Expects PYTHONPATH to reach the built module (the Makefile's
# `bench` target sets it). The machine may be shared: figures are medians as each section says,
# and vary with the load. Every benchmark writes only below its own temporary folder.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD=${BUILD:-build}
stdlib=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')
logs=$(mktemp -d "${TMPDIR:-/tmp}/tovik-bench-XXXXXX")
trap 'rm -rf "$logs"' EXIT

# section NAME COMMAND...: prints the section and keeps its output for the table.
section() {
  local name=$1
  shift
  echo "== $name"
  "$@" | tee "$logs/$name.txt"
}

# Firewall() with the production defaults and a policy file, check_imports, the build from a large
# policy and from policies that make the typo tree costly (long names; names all one edit apart, a
# chain by the tree's design), and the memory of a long blocked pattern.
section firewall "$PYTHON" "$here/firewall_bench.py"

# parse_file over the interpreter's standard library against read + ast.parse of the same files.
section parser "$BUILD/bench/parser_bench" "$stdlib"

# A full scan of a copy of the standard library and dist-packages against read + ast.parse of the
# same files, the rescan, and ensure_indexed / search on the unchanged index; peak memory.
section scan "$BUILD/bench/scan_bench"

# search(name, 10) with its staleness check and search_spans(name, 10) on an unchanged index: the
# standard library, then with dist-packages (a call graph of ~150k edges).
section search "$BUILD/bench/search_bench"

# The edit loop of save hooks and coding tools: edit at some offset into a second, search at once,
# search again 1.1 s later, on ~700 files of the standard library and on 20 files. Goals: one scan
# per edit, both searches together within 1.2 full scans' time, every answer the latest name.
section edit_loop "$PYTHON" "$here/edit_loop_bench.py"

# Every other benchmark: the programs of the other *_bench.cpp sources (named from the sources, so
# a program left in the build folder by a removed source is not run) and every *_bench.py script
# (grep_spans against ripgrep, the graph analyses, the FastAPI analyses).
for source in "$here"/*_bench.cpp; do
  name=$(basename "$source" .cpp)
  case "$name" in parser_bench | scan_bench | search_bench) continue ;; esac
  section "${name%_bench}" "$BUILD/bench/$name"
done
for script in "$here"/*_bench.py; do
  name=$(basename "$script" .py)
  case "$name" in firewall_bench | edit_loop_bench) continue ;; esac
  section "${name%_bench}" "$PYTHON" "$script"
done

echo
echo "== figures"
{
  printf '%s\t%s\t%s\n' "figure" "goal" "measured"
  sed -n 's/^figure \(.*\): \(.*\) (goal \(.*\))$/\1\t\3\t\2/p' "$logs"/*.txt
} | awk -F '\t' '{ printf "%-92s %-10s %s\n", $1, $2, $3 }'
