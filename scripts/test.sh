#!/usr/bin/env bash
# Builds the project with every warning as an error and runs the whole test
# suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh cmake g++ make libgtest-dev
# The manual page, install and comparison tests run groff, man and sox.
bash scripts/install_deps.sh groff-base man-db sox
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLVAN_WERROR=ON
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
