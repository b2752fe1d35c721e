#!/usr/bin/env bash
# Runs the benchmarks against a built tree. Each section prints its own figures; none asserts a
# speed. Expects PYTHONPATH to reach the built module (the Makefile's `bench` target sets it).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
BUILD=${BUILD:-build}

echo "== firewall"
"$PYTHON" "$here/firewall_bench.py"

echo "== parser"
# parse_file over the interpreter's standard library against read + ast.parse of the same files.
"$BUILD/bench/parser_bench" "$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')"

echo "== spans"
# grep_spans against ripgrep (rg -j1 -F) on the same files of a large tree, then search_spans per
# query on the scanned tree.
"$BUILD/bench/spans_bench"

echo "== scan"
# A full scan of a copy of the standard library and dist-packages against read + ast.parse of the
# same files, the rescan, and ensure_indexed / search on the unchanged index; peak memory.
"$BUILD/bench/scan_bench"

echo "== fastapi topology and evidence bundle"
# analyze_fastapi_router_topology on a generated FastAPI project against read + ast.parse of the
# same files, then the median fastapi_truth_capsule for one endpoint.
"$PYTHON" "$here/fastapi_capsule_bench.py"

echo "== fastapi scaling"
# analyze_fastapi_scaling on a copy of the standard library plus a generated FastAPI app against
# read + ast.parse of the same files in the same process; peak memory of each.
"$PYTHON" "$here/fastapi_scaling_bench.py"
