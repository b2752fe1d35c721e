"""The Makefile's build steps, with a stand-in `cmake` that records its calls instead of building.

`make demo` must build the module alone, `make test` everything; a build folder configured for one
interpreter must be configured again when PYTHON names another. The Debian package step (`deps`) is
left out with `-o deps`, so nothing is installed.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")


@pytest.fixture
def make(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "cmake-calls"
    fake = bin_dir / "cmake"
    fake.write_text(f'#!/bin/sh\necho "$@" >> "{calls}"\n')
    fake.chmod(0o755)
    build = tmp_path / "build"

    def run(*args, dry_run=False):
        calls.unlink(missing_ok=True)
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
        command = ["make", "-s", "-C", str(REPO), "-o", "deps", f"BUILD={build}", *args]
        if dry_run:
            command.insert(1, "-n")
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        recorded = calls.read_text().splitlines() if calls.exists() else []
        return result.stdout, recorded

    run.build = build
    return run


def configured_for(build, python):
    build.mkdir(exist_ok=True)
    (build / "CMakeCache.txt").write_text(
        f"CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nPython3_EXECUTABLE:FILEPATH={python}\n"
        f"_Python3_EXECUTABLE:INTERNAL={python}\n")


@pytest.mark.parametrize("cached, requested, reconfigures", [
    (None, "/usr/bin/python3", True),                       # a new build folder
    ("/usr/bin/python3", "/usr/bin/python3", False),        # same interpreter: keep the build
    ("/usr/bin/python3", "/opt/venv/bin/python", True),     # another interpreter
    ("/opt/venv/bin/python", "/usr/bin/python3", True),     # and back
    ("/usr/bin/python3", "/usr/bin/python3.11", True),      # another path counts as another interpreter
])
def test_configure_follows_the_interpreter(make, cached, requested, reconfigures):
    if cached is not None:
        configured_for(make.build, cached)
    _, calls = make("configure", f"PYTHON={requested}")
    if reconfigures:
        assert len(calls) == 1 and f"-DPython3_EXECUTABLE={requested}" in calls[0].split(), calls
    else:
        assert calls == []


@pytest.mark.parametrize("target, builds_everything", [("demo", False), ("test", True)])
def test_demo_builds_the_module_alone_and_test_builds_everything(make, target, builds_everything):
    configured_for(make.build, "/usr/bin/python3")
    commands, _ = make(target, "PYTHON=/usr/bin/python3", dry_run=True)
    builds = [line for line in commands.splitlines() if line.startswith("cmake --build")]
    assert builds, commands
    if builds_everything:
        assert all("--target" not in line for line in builds), builds
    else:
        assert all(line.split()[-2:] == ["--target", "tovik_native"] for line in builds), builds
