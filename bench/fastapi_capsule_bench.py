"""Speed of the FastAPI router topology and of the endpoint evidence bundle on a large generated
FastAPI project (4 endpoints per router module): the topology (which refreshes the index, then walks
and parses every file) against a plain loop of read + ast.parse over the same files; the median
time of fastapi_truth_capsule for one endpoint, by handler name and by method and path, warm at half
and at the full size, and the first capsule after an edited file was rescanned; then the topology
of a module whose router prefix is long, at n and 4n characters. Prints figures; asserts nothing.

Run with the module on PYTHONPATH: python3 bench/fastapi_capsule_bench.py [--modules N] [--repeat R]"""

import argparse
import ast
import os
import statistics
import sys
import tempfile
import textwrap
import time

import tovik_native

from bench_support import backdate, figure

ROUTER_MODULE = textwrap.dedent('''\
    """Router {i}."""
    from fastapi import APIRouter, Depends
    from pydantic import BaseModel

    from app.deps import get_db, get_user

    router = APIRouter(prefix="/api/r{i}")


    class Item{i}(BaseModel):
        name: str
        price: float


    class ItemOut{i}(BaseModel):
        id: int
        name: str


    def load_{i}(db, item_id):
        return check_{i}(db, item_id)


    def check_{i}(db, item_id):
        if item_id < 0:
            return load_{i}(db, -item_id)
        return helper_{j}(item_id)


    def helper_{i}(value):
        return load_{j}(None, value) if value > 10 else value


    @router.get("/items/{{item_id}}", response_model=ItemOut{i})
    async def read_item_{i}(item_id: int, db=Depends(get_db), user=Depends(get_user)):
        return load_{i}(db, item_id)


    @router.post("/items", response_model=ItemOut{i})
    async def create_item_{i}(item: Item{i}, db=Depends(get_db)):
        return check_{i}(db, len(item.name))


    @router.get("/items")
    def list_items_{i}(db=Depends(get_db)):
        return [helper_{i}(n) for n in range(3)]


    @router.delete("/items/{{item_id}}")
    def delete_item_{i}(item_id: int, db=Depends(get_db)):
        return http_exception_handler(item_id)
    ''')

MAIN = textwrap.dedent('''\
    from fastapi import FastAPI

    app = FastAPI()


    @app.middleware("http")
    async def timing(request, call_next):
        return await call_next(request)


    @app.get("/health")
    def health():
        return {"ok": True}
    ''')

DEPS = textwrap.dedent('''\
    def get_db():
        yield None


    def get_user(db=None):
        return db
    ''')


def make_project(root, modules):
    os.makedirs(os.path.join(root, "app", "routers"))
    files = {"app/__init__.py": "", "app/routers/__init__.py": "", "app/main.py": MAIN, "app/deps.py": DEPS}
    for i in range(modules):
        files[f"app/routers/r{i}.py"] = ROUTER_MODULE.format(i=i, j=(i + 1) % modules)
    paths = []
    for rel, text in files.items():
        path = os.path.join(root, rel)
        with open(path, "w") as f:
            f.write(text)
        paths.append(path)
    return paths


def median_seconds(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def read_and_parse(paths):
    for path in paths:
        with open(path, "rb") as f:
            ast.parse(f.read(), filename=path)


def capsule_requests(modules):
    middle = modules // 2
    return (("by handler name", {"handler_qualified_name": f"app.routers.r{middle}.read_item_{middle}"}),
            ("by method and path", {"method": "GET", "path": f"/api/r{middle}/items/7"}))


def warm_capsules(vurav, modules, capsules):
    """The median of repeated capsules per request, in ms, after one call that loads what they read."""
    medians = {}
    for label, keywords in capsule_requests(modules):
        capsule = vurav.fastapi_truth_capsule(**keywords)
        sizes = {k: len(v) for k, v in capsule["groups"].items() if v}
        medians[label] = median_seconds(capsules, lambda: vurav.fastapi_truth_capsule(**keywords)) * 1000
        print(f"  fastapi_truth_capsule {label:<19} warm median {medians[label]:7.2f} ms, groups {sizes}")
    return medians


def cold_capsule(vurav, root, modules, repeat):
    """The median capsule (by handler name) right after one router file was edited and the project
    rescanned, in ms: the artifacts, their lookup tables and the call graph are loaded afresh."""
    _label, keywords = capsule_requests(modules)[0]
    edited = os.path.join(root, "app", "routers", "r0.py")
    times = []
    for n in range(repeat):
        with open(edited, "a") as f:
            f.write(f"\n# edit {n}\n")
        backdate(os.path.dirname(edited))
        vurav.scan()
        start = time.perf_counter()
        vurav.fastapi_truth_capsule(**keywords)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


LONG_PREFIX_MODULE = textwrap.dedent('''\
    from fastapi import APIRouter

    deep = APIRouter(prefix="/{prefix}")
    top = APIRouter(prefix="/a")


    @deep.get("/")
    def deep_route():
        return 1


    @top.get("/")
    def top_route():
        return 1
    ''')


def long_prefix_topology(repeat, n=150_000):
    """The topology of a project of one module whose router has a prefix of n, then of 4n,
    characters (the module stays below the scan's file size limit), beside read + ast.parse of
    that module: finding a router's parent must cost one pass over its prefix, not a hash of each
    of its leading parts."""
    measured = {}
    for size in (n, 4 * n):
        with tempfile.TemporaryDirectory(prefix="fastapi_topology_bench_") as root:
            path = os.path.join(root, "routes.py")
            with open(path, "w") as f:
                f.write(LONG_PREFIX_MODULE.format(prefix="a" * size))
            backdate(root)
            vurav = tovik_native.Vurav(root)
            vurav.scan()
            topology = vurav.analyze_fastapi_router_topology()
            includes = {r["name"]: r["includes"] for r in topology["routers"]}
            parse = median_seconds(repeat, lambda: read_and_parse([path]))
            measured[size] = median_seconds(repeat, vurav.analyze_fastapi_router_topology)
            print(f"  router prefix of {size:,} characters: topology median {measured[size] * 1000:.1f} ms, "
                  f"read + ast.parse {parse * 1000:.1f} ms, includes {includes}")
    figure(f"analyze_fastapi_router_topology, router prefix of {4 * n:,} characters, ms",
           f"{measured[4 * n] * 1000:.1f}", "<= 50")
    figure(f"analyze_fastapi_router_topology, router prefix of {4 * n:,} / of {n:,} characters",
           f"{measured[4 * n] / measured[n]:.1f}", "<= 6")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--modules", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--capsules", type=int, default=50)
    args = parser.parse_args()

    # Half, then the full size: the warm capsule should grow no faster than the endpoint count.
    warm_by_size = {}
    for modules in (args.modules // 2, args.modules):
        with tempfile.TemporaryDirectory(prefix="fastapi_capsule_bench_") as root:
            paths = make_project(root, modules)
            backdate(root)
            vurav = tovik_native.Vurav(root)
            vurav.scan()
            topology = vurav.analyze_fastapi_router_topology()  # warm the file cache and the interpreter
            endpoints = sum(len(r["endpoints"]) for r in topology["routers"])
            print(f"project: {len(paths)} files, {len(topology['routers'])} routers, {endpoints} endpoints")
            warm = warm_capsules(vurav, modules, args.capsules)
            warm_by_size[modules] = warm
            if modules != args.modules:
                continue
            baseline = median_seconds(args.repeat, lambda: read_and_parse(paths))
            measured = median_seconds(args.repeat, vurav.analyze_fastapi_router_topology)
            print(f"  read + ast.parse loop           median {baseline * 1000:9.1f} ms")
            print(f"  analyze_fastapi_router_topology median {measured * 1000:9.1f} ms")
            figure(f"analyze_fastapi_router_topology / read+ast.parse ({len(paths)} files)",
                   f"{measured / baseline:.2f}", "<= 1.1")
            for label, ms in warm.items():
                figure(f"fastapi_truth_capsule {label}, warm ({endpoints} endpoints), ms", f"{ms:.2f}", "< 12")
                half = warm_by_size[args.modules // 2][label]
                figure(f"fastapi_truth_capsule {label}, warm at {endpoints} / at half the endpoints",
                       f"{ms / half:.2f}", "<= 2.2")
            cold = cold_capsule(vurav, root, modules, args.repeat)
            print(f"  fastapi_truth_capsule first call after a rescan: median {cold:.1f} ms")
            figure(f"fastapi_truth_capsule, first call after a rescan ({endpoints} endpoints), ms", f"{cold:.1f}",
                   "< 100")
    long_prefix_topology(args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
