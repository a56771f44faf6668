#!/usr/bin/env bash
# Builds the tests of the C interface, of its reading layer, of the stream
# encoder and decoder and of the structural check (with the programs the
# interface's tests run) with ThreadSanitizer (clang 14) in a build folder
# of its own and runs them; the tests code, decode, read (seeking) and
# check several streams at once in threads, and any data race ends the run
# with an error. (The interface's out-of-memory test replaces operator new,
# which ThreadSanitizer's runtime defines too; it runs in the other builds.)
#
#   bash scripts/tsan.sh
#
# ZOLVAN_TSAN_BUILD names the build folder (default build-tsan).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZOLVAN_TSAN_BUILD:-$root/build-tsan}"
bash "$root/scripts/install_deps.sh" cmake make clang-14 libclang-rt-14-dev libgtest-dev
flags="-fsanitize=thread -fno-omit-frame-pointer"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
tests=(zolvan_api_test zolvan_file_test stream_encoder_test stream_decoder_test stream_check_test)
cmake --build "$build" -j "$(nproc)" --target "${tests[@]}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Each test in a process of its own, as CTest runs them: the threads of a
# test then also build the read-only tables at once.
failed=0
for test in "${tests[@]}"; do
  names="$("$build/$test" --gtest_list_tests | awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}')"
  for name in $names; do
    if ! output="$("$build/$test" --gtest_filter="$name" 2>&1)"; then
      echo "$output"
      echo "FAILED: $test $name"
      failed=1
    fi
  done
  echo "$test: $(echo "$names" | wc -w) tests under ThreadSanitizer"
done
exit "$failed"
