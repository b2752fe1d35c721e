"""Shared fixtures for the tovik_native tests.

The module under test is imported from PYTHONPATH (the build's python/ directory). Fixtures build
small temporary projects, seed an index database directly through sqlite3 when a test needs stored
rows, run snippets in a fresh interpreter for once-per-process behaviour, and compile BLAKE3's
reference C sources so digests are checked against an implementation other than the module's.
"""

import gc
import glob
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import tovik_native


@pytest.fixture(autouse=True)
def collect_garbage_on_main_thread():
    """Objects are bound to their creating thread. A test that leaves one in a reference cycle
    (an exception's traceback is enough) would otherwise be collected by whichever thread next
    triggers the collector, which counts as a release on a foreign thread."""
    yield
    gc.collect()


@pytest.fixture(scope="session")
def native():
    return tovik_native


@pytest.fixture
def children():
    """The child processes a test starts: each is ended when the test ends, however it ends (a
    stopped one too: SIGKILL ends it where it stands)."""
    started = []
    try:
        yield started
    finally:
        for child in started:
            if child.poll() is None:
                child.kill()
            child.wait()


def stopped_after_its_walk(children, script, *args):
    """Starts `script` in a child interpreter, which logs the module's INFO events, and stops it once
    a scan's walk is done, before any file is read; it joins `children`."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    children.append(child)
    for line in child.stderr:
        if "Found security-allowed Python files" in line:
            child.send_signal(signal.SIGSTOP)
            return child
    pytest.fail(f"the scan never walked: {child.communicate()}")


def write_files(root, files):
    """Writes {relative path: text} under root, creating folders."""
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


def backdate(root, seconds=100):
    """Dates every file below root `seconds` back, as the files of a project nobody is editing. The
    staleness check judges a file by the later of its modification and status-change times, and
    this utime is itself a status change, dated now: what keeps a scan that follows from counting
    these files as written during it is the scan's own start, taken once the file system's time has
    moved on past them."""
    when = time.time() - seconds
    for folder, _, names in os.walk(root):
        for name in names:
            os.utime(os.path.join(folder, name), (when, when), follow_symlinks=False)
    return root


def scan_runs(root):
    """The rows of scan_runs in the index of the project at root: how many scans it has run."""
    with sqlite3.connect(os.path.join(root, ".tovik", "atlas.sqlite")) as db:
        count = db.execute("SELECT count(*) FROM scan_runs").fetchone()[0]
    db.close()
    return count


@pytest.fixture
def make_project(tmp_path):
    """Factory: make_project({"pkg/mod.py": "..."}, name="proj") -> path of a new project root."""

    def make(files=None, name="proj"):
        root = tmp_path / name
        root.mkdir()
        return write_files(root, files or {"app.py": "def main():\n    return 1\n"})

    return make


@pytest.fixture
def project(make_project):
    return make_project()


def seed_index(db_path, artifacts=(), completed_scan=False):
    """Stores artifact rows (dicts of column values) and optionally one completed scan run."""
    with sqlite3.connect(db_path) as db:
        for row in artifacts:
            columns = ", ".join(row)
            marks = ", ".join("?" for _ in row)
            db.execute(f"INSERT INTO artifacts ({columns}) VALUES ({marks})", tuple(row.values()))
        if completed_scan:
            db.execute(
                "INSERT INTO scan_runs (completed_at, status, artifacts_found) "
                "VALUES (datetime('now'), 'completed', ?)",
                (len(artifacts),),
            )
    db.close()


def artifact_row(name, module="app", kind="function", line=1):
    return {
        "symbol_name": name,
        "qualified_name": f"{module}.{name}",
        "kind": kind,
        "file_path": module.replace(".", "/") + ".py",
        "module_path": module,
        "line_start": line,
        "line_end": line + 1,
    }


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter with the same module path; returns CompletedProcess."""

    def run(code, env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        for key, value in list(full_env.items()):
            if value is None:
                del full_env[key]
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=full_env,
            cwd=cwd or tmp_path,
            timeout=120,
        )

    return run


@pytest.fixture(scope="session")
def blake3_reference(tmp_path_factory):
    """A function path -> hex digest computed by BLAKE3's portable reference C code, hashing the
    whole file in one update (the module hashes in chunks with the SIMD kernels)."""
    sources = sorted(glob.glob("/usr/share/cargo/registry/blake3-*/c/blake3.c"))
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not sources or compiler is None:
        pytest.skip("BLAKE3 reference sources or a C compiler are not available")
    src = os.path.dirname(sources[-1])
    work = tmp_path_factory.mktemp("blake3_ref")
    main = work / "ref.c"
    main.write_text(
        textwrap.dedent(
            """
            #include "blake3.h"
            #include <stdio.h>
            #include <stdlib.h>
            int main(int argc, char** argv) {
              FILE* f = fopen(argv[1], "rb");
              if (!f) return 2;
              fseek(f, 0, SEEK_END);
              long n = ftell(f);
              fseek(f, 0, SEEK_SET);
              unsigned char* buf = malloc(n ? n : 1);
              if (fread(buf, 1, n, f) != (size_t)n) return 3;
              blake3_hasher h;
              blake3_hasher_init(&h);
              blake3_hasher_update(&h, buf, n);
              unsigned char out[BLAKE3_OUT_LEN];
              blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
              for (int i = 0; i < BLAKE3_OUT_LEN; i++) printf("%02x", out[i]);
              printf("\\n");
              return 0;
            }
            """
        )
    )
    exe = work / "ref"
    subprocess.run(
        [compiler, "-O1", f"-I{src}", "-DBLAKE3_NO_SSE2", "-DBLAKE3_NO_SSE41", "-DBLAKE3_NO_AVX2",
         "-DBLAKE3_NO_AVX512", str(main), f"{src}/blake3.c", f"{src}/blake3_dispatch.c",
         f"{src}/blake3_portable.c", "-o", str(exe)],
        check=True,
        capture_output=True,
    )

    def digest(path):
        out = subprocess.run([str(exe), str(path)], check=True, capture_output=True, text=True)
        return out.stdout.strip()

    return digest
