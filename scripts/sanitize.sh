#!/usr/bin/env bash
# Builds the whole test suite, the programs it runs and the fuzz corpus
# replays with AddressSanitizer and UndefinedBehaviorSanitizer (g++; every
# report ends the process with an error) in a build folder of its own, and
# runs it through CTest.
#
#   bash scripts/sanitize.sh
#
# ZOLVAN_SANITIZE_BUILD names the build folder (default build-sanitize).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZOLVAN_SANITIZE_BUILD:-$root/build-sanitize}"
bash "$root/scripts/install_deps.sh" cmake g++ make libgtest-dev
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# The GStreamer plugin is left out: GStreamer's tools, which load it, are
# not instrumented, so an instrumented plugin cannot load into them; the
# library calls it makes are tested here by zolvan_resume_test.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" -DZOLVAN_GSTREAMER=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The long test's hours of audio run in the plain build only.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE long
