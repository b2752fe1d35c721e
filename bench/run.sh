#!/usr/bin/env bash
# Runs the benchmarks against a built tree, then gathers the figures the index is held to into one
# table at the end. Each section prints its own figures; none asserts a speed. Expects PYTHONPATH
# to reach the built module (the Makefile's `bench` target sets it). The machine may be shared:
# figures are medians or best-of rounds as each section says, and vary with the load.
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

section firewall "$PYTHON" "$here/firewall_bench.py"

# parse_file over the interpreter's standard library against read + ast.parse of the same files.
section parser "$BUILD/bench/parser_bench" "$stdlib"

# A full scan of a copy of the standard library and dist-packages against read + ast.parse of the
# same files, the rescan, and ensure_indexed / search on the unchanged index; peak memory.
section scan "$BUILD/bench/scan_bench"

# grep_spans against ripgrep (rg -j1 -F) on the same files of the standard library (the query
# "self" has ~42k hits there, "zq_absent_token_qz" none), then search_spans per query.
section spans "$BUILD/bench/spans_bench" "$stdlib"

# search(name, 10) with its staleness check and search_spans(name, 10) on an unchanged index: the
# standard library, then with dist-packages (a call graph of ~150k edges).
section search "$BUILD/bench/search_bench"

# Benchmarks of the analyses, when built: every other *_bench program and *_bench.py script.
for program in "$BUILD"/bench/*_bench; do
  name=$(basename "$program")
  case "$name" in parser_bench | scan_bench | spans_bench | search_bench) continue ;; esac
  [[ -x "$program" ]] && section "${name%_bench}" "$program"
done
for script in "$here"/*_bench.py; do
  name=$(basename "$script" .py)
  case "$name" in firewall_bench) continue ;; esac
  section "${name%_bench}" "$PYTHON" "$script"
done

echo
echo "== figures (goals in parentheses)"
# A figure line printed by any section ("figure ...") is taken as it stands.
grep -h '^figure ' "$logs"/*.txt | sed 's/^figure //' || true
awk '
  /^read \+ ast.parse:/ { floor = $4 }
  /^full scan:/ { fresh = $3 }
  /^rescan of an indexed project:/ { rescan = $6 }
  END {
    if (floor > 0 && fresh > 0) printf "fresh scan / read+ast.parse floor: %.2f (<= 1.25)\n", fresh / floor
    if (floor > 0 && rescan > 0) printf "rescan of an unchanged tree / floor: %.2f (<= 1.2)\n", rescan / floor
  }' "$logs/scan.txt"
awk '
  $1 == "self" { printf "grep_spans many hits (self, %s hits) / rg -j1 -F: %s (<= 1.5)\n", $7, $6 }
  $1 == "zq_absent_token_qz" { printf "grep_spans few hits (no hit) / rg -j1 -F: %s (<= 1.2)\n", $6 }
' "$logs/spans.txt"
