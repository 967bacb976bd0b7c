#!/usr/bin/env bash
# Installs what mirvo needs on a fresh Debian machine and builds it into ./.venv; safe to rerun.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ make libtbb-dev libopenblas-dev liblapacke-dev libboost-dev googletest libgtest-dev pkg-config)
missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
[ -x .venv/bin/python ] || "$PYTHON" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" ninja "cmake>=3.24"
# Build in place (build/<wheel tag> is kept between runs, so a rebuild only compiles what changed).
.venv/bin/python -m pip install -q --no-build-isolation ".[test,examples,bench,dask]"
