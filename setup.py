"""Builds the tovik_native extension module by driving the project's CMake build.

setuptools only supplies the packaging: `build_ext` configures CMake in the build's temporary
folder (C++ tests off, the running interpreter as the Python to build against), builds the
`tovik_native` target and copies the resulting shared object to where setuptools expects it.
Beside the module it places the type information, from the one stub file tovik_native.pyi under src/:
  - tovik_native.pyi next to the module, where editors look for it;
  - tovik_native-stubs/__init__.pyi with py.typed, the stub package that mypy finds in site-packages
    (mypy reads stubs of a single-file module only from such a package).
"""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

ROOT = Path(__file__).resolve().parent
# The one stub file of the module, wherever the binding's folder puts it.
STUB = next((ROOT / "src").rglob("tovik_native.pyi"))

# Where the stub goes, relative to the folder that receives the module.
STUB_COPIES = ("tovik_native.pyi", "tovik_native-stubs/__init__.pyi")
MARKER = "tovik_native-stubs/py.typed"

# What running the tests or the demo leaves in the tree and the source distribution leaves out:
# byte code and the sample project's index.
GENERATED_FOLDERS = {"__pycache__", ".tovik"}
GENERATED_SUFFIXES = (".pyc", ".pyo", ".pyd")


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def run(self):
        super().run()
        self._place_type_information(Path(self.build_lib))

    def get_outputs(self):
        outputs = super().get_outputs()
        if not self.inplace:
            outputs += [os.path.join(self.build_lib, rel) for rel in (*STUB_COPIES, MARKER)]
        return outputs

    def _place_type_information(self, destination):
        if self.inplace:
            return
        for rel in STUB_COPIES:
            target = destination / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(STUB, target)
        (destination / MARKER).write_text("")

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


class SourceDistribution(sdist):
    """Leaves generated files out here rather than in MANIFEST.in, whose exclusions warn on a clean tree."""

    def make_distribution(self):
        self.filelist.files = [
            name for name in self.filelist.files
            if not GENERATED_FOLDERS & set(Path(name).parts) and not name.endswith(GENERATED_SUFFIXES)
        ]
        super().make_distribution()


setup(
    # The distribution is the one extension module built through CMake: no Python package.
    packages=[],
    py_modules=[],
    ext_modules=[CMakeExtension("tovik_native")],
    cmdclass={"build_ext": CMakeBuild, "sdist": SourceDistribution},
    zip_safe=False,
)
