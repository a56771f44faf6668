#!/usr/bin/env bash
# Installs the Python package into a fresh virtual environment (the system's
# python3 with its numpy, pybind11 and setuptools; nothing downloaded) and
# runs its tests against the programs.
#
#   bash tests/python_test.sh <source dir> <build dir> <zolvan> <zolvandec>
set -euo pipefail
source_dir="$1"
build_dir="$2"
export ZOLVAN_ENCODER="$3"
export ZOLVAN_DECODER="$4"
venv="$build_dir/python-venv"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
ZOLVAN_PYTHON_BUILD_DIR="$build_dir/python-build" ZOLVAN_BUILD_JOBS="${ZOLVAN_BUILD_JOBS:-2}" \
  "$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation "$source_dir/python"
# From outside the source tree, so that the installed package is imported.
cd "$build_dir"
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$source_dir/python/tests"
