"""FastAPI scaling analysis speed and memory.

`analyze_fastapi_scaling` walks and parses every allowed Python file again on each call, so its floor
is reading and `ast.parse`-ing the same files. On a large tree (a copy of the interpreter's standard
library plus a generated FastAPI app, indexed once beforehand) this prints the best time of each,
their ratio (goal: at most 1.1) and the peak resident memory of a process doing only one of the two.

Run with the module on PYTHONPATH: python3 bench/fastapi_scaling_bench.py [--repeat R] [--apps N]"""

import argparse
import ast
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

import tovik_native

from bench_support import backdate, figure

ALL = 2**64 - 1

ROUTER = '''\
import os
import requests
from fastapi import APIRouter, Depends, HTTPException, Security
from app.db import session, get_session

router = APIRouter(prefix="/r{n}")


def get_user_{n}(token: str = Security(oauth2_scheme)):
    return jwt.decode(token)


@router.get("/items")
def list_items_{n}(user=Depends(get_user_{n})):
    rows = session.execute("select 1")
    if not rows:
        raise HTTPException(status_code=404)
    return rows


@router.post("/items")
async def add_item_{n}(db=Depends(get_session)):
    requests.post("https://example.invalid", json={{}})
    session.commit()
    return os.getenv("MODE")
'''


def make_tree(root, apps):
    stdlib = sysconfig.get_path("stdlib")
    shutil.copytree(stdlib, os.path.join(root, "stdlib"),
                    ignore=shutil.ignore_patterns("site-packages", "dist-packages", "__pycache__", "*.pyc"),
                    symlinks=True)
    app = os.path.join(root, "app")
    os.makedirs(os.path.join(app, "routers"))
    with open(os.path.join(app, "db.py"), "w") as f:
        f.write("def get_session():\n    db = make()\n    yield db\n")
    for n in range(apps):
        with open(os.path.join(app, "routers", f"r{n}.py"), "w") as f:
            f.write(ROUTER.format(n=n))


def read_and_parse(root, files):
    for rel in files:
        try:
            with open(os.path.join(root, rel), "rb") as f:
                ast.parse(f.read(), filename=rel)
        except (SyntaxError, ValueError, UnicodeDecodeError, OSError):
            pass


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def child(mode, root):
    """One job alone in a fresh process; prints its peak resident memory in KiB."""
    vurav = tovik_native.Vurav(root)
    files = vurav.glob_python_files("**/*.py", ALL)
    if mode == "analyze":
        vurav.analyze_fastapi_scaling()
    elif mode == "parse":
        read_and_parse(root, files)
    # VmHWM belongs to this process image; ru_maxrss would also count the parent's pages the child
    # held between fork and exec.
    with open("/proc/self/status") as status:
        print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--apps", type=int, default=400, help="generated router modules")
    parser.add_argument("--child", nargs=2, metavar=("MODE", "ROOT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    with tempfile.TemporaryDirectory(prefix="tovik-scaling-bench-") as tmp:
        root = os.path.join(tmp, "tree")
        make_tree(root, args.apps)
        backdate(root)
        vurav = tovik_native.Vurav(root)
        vurav.scan()
        files = vurav.glob_python_files("**/*.py", ALL)
        report = vurav.analyze_fastapi_scaling()
        print(f"files: {len(files)}  definitions: {report['stats']['total_definitions']}  "
              f"endpoints: {report['stats']['total_endpoints']}  violations: {len(report['violations'])}")

        floor = best_of(args.repeat, lambda: read_and_parse(root, files))
        analysis = best_of(args.repeat, vurav.analyze_fastapi_scaling)
        print(f"read + ast.parse:         {floor * 1000:9.1f} ms")
        print(f"analyze_fastapi_scaling:  {analysis * 1000:9.1f} ms")
        print(f"ratio:                    {analysis / floor:9.3f}")
        figure("analyze_fastapi_scaling / read+ast.parse", f"{analysis / floor:.2f}", "<= 1.1")

        # Peak resident memory of a fresh process that opens the index and lists the files, then
        # does one of the two jobs (or nothing, the base).
        peaks = {}
        for mode in ("open", "parse", "analyze"):
            out = subprocess.run([sys.executable, __file__, "--child", mode, root], check=True,
                                 capture_output=True, text=True, env=os.environ).stdout
            peaks[mode] = int(out.split()[-1])
        for mode in ("open", "parse", "analyze"):
            extra = "" if mode == "open" else f"  (+{(peaks[mode] - peaks['open']) / 1024:.1f} MiB over open)"
            print(f"peak RSS, {mode:<8} {peaks[mode] / 1024:8.1f} MiB{extra}")


if __name__ == "__main__":
    main()
