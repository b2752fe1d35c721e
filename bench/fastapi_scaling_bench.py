"""FastAPI scaling analysis speed and memory.

`analyze_fastapi_scaling` walks and parses every allowed Python file again on each call, so its floor
is reading and `ast.parse`-ing the same files. On a large tree (a copy of the interpreter's standard
library plus a generated FastAPI app, indexed once beforehand) this prints the best time of each,
their ratio (goal: at most 1.1) and the peak resident memory of a process doing only one of the two.

Then the cost of like names: N services that each define get_token, get_current_user and one
endpoint under the same names (as services of one repository do) against the same services with
names of their own, and N modules that each define `class Settings(BaseSettings)` against the same
modules whose classes are plain models. `scan` and `analyze_fastapi_scaling` of each pair are timed
side by side (medians of interleaved rounds); goal: the like-named project within 1.5x of its control.

Run with the module on PYTHONPATH:
python3 bench/fastapi_scaling_bench.py [--repeat R] [--apps N] [--names N] [--rounds R]"""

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

from bench_support import backdate, figure, interleaved_medians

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


SERVICE = '''\
from fastapi import APIRouter, Depends, Security

router = APIRouter(prefix="/s{n}")


def get_token{own}():
    return "token"


def get_current_user{own}(token=Security(get_token{own})):
    return token


@router.get("/me")
async def me{own}(user=Depends(get_current_user{own})):
    return user
'''

SETTINGS = '''\
import os
from pydantic import BaseModel
from pydantic_settings import BaseSettings


class Settings({base}):
    def load(self):
        return os.getenv("MODE_{n}")


def helper():
    return os.environ.get("OTHER")
'''


def make_services(root, count, shared):
    """Services in services/s<n>/api.py; with `shared` every one uses the same three names."""
    for n in range(count):
        path = os.path.join(root, "services", f"s{n}", "api.py")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(SERVICE.format(n=n, own="" if shared else f"_{n}"))
    backdate(root)


def make_settings(root, count, settings):
    """Modules config/c<n>/settings.py, each with one class Settings of BaseSettings or BaseModel."""
    for n in range(count):
        path = os.path.join(root, "config", f"c{n}", "settings.py")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(SETTINGS.format(n=n, base="BaseSettings" if settings else "BaseModel"))
    backdate(root)


def like_names(count, rounds):
    """Times scan and analyze_fastapi_scaling of each like-named project beside its control."""
    pairs = [("shared names", "unique names", lambda root, like: make_services(root, count, like)),
             ("Settings(BaseSettings)", "Settings(BaseModel)", lambda root, like: make_settings(root, count, like))]
    for like_label, control_label, make in pairs:
        with tempfile.TemporaryDirectory(prefix="tovik-like-names-bench-") as tmp:
            projects = []
            for like in (True, False):
                root = os.path.join(tmp, "like" if like else "control")
                make(root, like)
                vurav = tovik_native.Vurav(root)
                vurav.scan()
                projects.append(vurav)
            like_v, control_v = projects
            scan_like, scan_control, analyze_like, analyze_control = interleaved_medians(
                [like_v.scan, control_v.scan, like_v.analyze_fastapi_scaling, control_v.analyze_fastapi_scaling],
                rounds)
            for call, like_ms, control_ms in (("scan", scan_like, scan_control),
                                              ("analyze_fastapi_scaling", analyze_like, analyze_control)):
                print(f"{call:<24} {count} x {like_label}: {like_ms:8.1f} ms   {control_label}: {control_ms:8.1f} ms")
                figure(f"{call}, {count} modules: {like_label} / {control_label}", f"{like_ms / control_ms:.2f}",
                       "<= 1.5")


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
    parser.add_argument("--names", type=int, default=4000, help="modules of the like-named projects")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the like-named projects")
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

    like_names(args.names, args.rounds)


if __name__ == "__main__":
    main()
