#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the Python packaging need
# (venv, pip, setuptools and wheel to build and install the module offline; mypy to check its stubs).
# Idempotent: packages already present are skipped, and apt is not touched when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake make git pkg-config
  python3 python3-dev python3-pytest python3-venv python3-pip python3-setuptools python3-wheel python3-mypy
  libsqlite3-dev libtomlplusplus-dev libyaml-dev nlohmann-json3-dev libfmt-dev
  libssl-dev libicu-dev librust-blake3-dev libgtest-dev
  ripgrep python3-sympy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
