#!/usr/bin/env bash
# Checks a Python user's install path from start to end, offline, in a temporary folder:
#   1. builds the source distribution of this tree;
#   2. unpacks it and runs the README's install commands there (a virtual environment with the
#      system site packages, pip install --no-build-isolation ., pip wheel), leaving out the line
#      that installs the Debian packages (`make test` has done that);
#   3. checks that the wheel holds the module, its stub and the stub package;
#   4. installs the wheel into a fresh plain virtual environment, imports the module there, scans a
#      copy of the sample project and, where mypy is installed, type-checks a use of the module
#      against the installed stubs.
# Nothing is written into the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-/usr/bin/python3}

work=$(mktemp -d "${TMPDIR:-/tmp}/tovik-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
step() { echo "check-install: $*"; }

step "source distribution"
"$python" setup.py -q egg_info --egg-base "$work" sdist --dist-dir "$work/sdist" >"$work/sdist.log" 2>&1 \
  || { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/sdist/*.tar.gz)
mkdir "$work/unpacked"
tar -xzf "$sdist" -C "$work/unpacked"
src=$(ls -d "$work"/unpacked/*/)

step "README install commands in the unpacked source distribution"
# Every sh block of the README's install section, in order, in one shell.
commands=$(awk '/^## / {in_section = ($0 == "## Install into a virtual environment")}
                in_section && /^```sh$/ {in_block = 1; next}
                in_block && /^```$/ {in_block = 0; next}
                in_block && !/scripts\/install-deps\.sh/ {print}' "$root/README.md")
[ -n "$commands" ] || { echo "check-install: no install commands found in README.md"; exit 1; }
printf '%s\n' "$commands" | sed 's/^/    /'
(cd "$src" && bash -euo pipefail -c "$commands") >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

step "wheel"
wheel=$(ls "$src"/dist/*.whl)
"$python" - "$wheel" <<'EOF'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
wanted = {"tovik_native.pyi", "tovik_native-stubs/__init__.pyi", "tovik_native-stubs/py.typed"}
missing = sorted(wanted - names)
modules = [n for n in names if n.startswith("tovik_native.") and n.endswith(".so")]
if missing or len(modules) != 1:
    sys.exit(f"check-install: the wheel lacks {missing or 'the module'}: {sorted(names)}")
print(f"check-install: {sys.argv[1].rsplit('/', 1)[-1]} holds {modules[0]} and the type information")
EOF

step "plain virtual environment with the wheel"
"$python" -m venv "$work/plain"
"$work/plain/bin/python" -m pip install -q "$wheel"
cp -r "$root/examples/sample_project" "$work/project"
rm -rf "$work/project/.tovik"
(cd "$work" && plain/bin/python - <<'EOF'
import os
import tovik_native

assert os.path.dirname(tovik_native.__file__).startswith(os.path.abspath("plain")), tovik_native.__file__
atlas = tovik_native.Vurav("project")
stats = atlas.scan()
assert stats["files_failed"] == 0 and stats["artifacts_found"] > 0, stats
assert atlas.search("create_user"), "no artifact found"
verdict = tovik_native.Firewall("project").check_import("reqeusts")
assert verdict["status"] == "typosquat", verdict
print(f"check-install: tovik_native {tovik_native.version()} scanned {stats['files_scanned']} files, "
      f"{stats['artifacts_found']} artifacts")
EOF
)

if "$python" -c "import mypy" 2>/dev/null; then
  step "mypy --strict against the installed stubs"
  cat >"$work/typed_use.py" <<'EOF'
import tovik_native

atlas = tovik_native.Vurav("project")
paths: list[str] = [span["file_path"] for span in atlas.search_spans("create_user")]
status: str = tovik_native.Firewall("project").check_import("requests")["status"]
EOF
  (cd "$work" && "$python" -m mypy --strict --no-incremental --cache-dir "$work/mypy-cache" \
     --python-executable "$work/plain/bin/python" typed_use.py)
fi
step "ok"
