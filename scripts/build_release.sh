#!/usr/bin/env bash
# Builds the programs and tools in build-release/ (Release, no tests),
# installing cmake, g++ and make when they are missing. Used by run.sh and
# compare.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install_deps.sh" cmake g++ make
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DZOLVAN_TESTS=OFF >/dev/null
# Only what the scripts run: the library's own build (libzolvan.so, .a)
# would compile the codec a second time.
cmake --build "$root/build-release" -j "$(nproc)" --target codec_encoder codec_decoder zolvan_demo zolvan_compare \
  >/dev/null
