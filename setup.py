"""Builds the tovik_native extension module by driving the project's CMake build.

setuptools only supplies the packaging: `build_ext` configures CMake in the build's temporary
folder (C++ tests off, the running interpreter as the Python to build against), builds the
`tovik_native` target and copies the resulting shared object to where setuptools expects it.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        build_type = os.environ.get("TOVIK_BUILD_TYPE", "Release")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)

        subprocess.run(
            [
                "cmake",
                "-S", str(ROOT),
                "-B", str(build_dir),
                f"-DCMAKE_BUILD_TYPE={build_type}",
                "-DTOVIK_BUILD_TESTS=OFF",
                f"-DPython3_EXECUTABLE={sys.executable}",
            ],
            check=True,
        )
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "tovik_native", "--parallel", jobs],
            check=True,
        )

        built = build_dir / "python" / f"{ext.name}{sysconfig.get_config_var('EXT_SUFFIX')}"
        if not built.is_file():
            raise RuntimeError(f"CMake did not produce {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


setup(
    ext_modules=[CMakeExtension("tovik_native")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
