#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS seconds, as many at
# a time as there are cores. Each run starts from the committed corpus in
# fuzz/corpus/<target> and puts what it finds in a scratch folder, never in
# the repository. Fails on any crash, leak, broken check, sanitizer report,
# input slower than 5 s, or memory beyond the limits below.
#
#   bash scripts/fuzz.sh SECONDS
#
# ZOLVAN_FUZZ_BUILD names the build folder (default build-fuzz),
# ZOLVAN_FUZZ_SCRATCH the scratch folder (default: a new temporary one),
# ZOLVAN_FUZZ_TARGETS a subset of the targets.
set -euo pipefail
if [ $# -ne 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: bash scripts/fuzz.sh SECONDS" >&2
  exit 2
fi
seconds="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZOLVAN_FUZZ_BUILD:-$root/build-fuzz}"
scratch="${ZOLVAN_FUZZ_SCRATCH:-$(mktemp -d /tmp/zolvan-fuzz-XXXXXX)}"
targets=(${ZOLVAN_FUZZ_TARGETS:-wave_reader_fuzzer stream_fuzzer payload_fuzzer roundtrip_fuzzer api_decoder_fuzzer file_reader_fuzzer})

bash "$root/scripts/install_deps.sh" cmake make clang-14 libclang-rt-14-dev
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOLVAN_FUZZ=ON -DZOLVAN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# Largest input per target: a WAVE file of about 16 channel-pair blocks for
# the round trip; 16 KiB for streams and payloads, enough for many records
# and for lengths that run past the end (larger ones only slow the search).
max_len() {
  case "$1" in
    wave_reader_fuzzer) echo 16384 ;;
    stream_fuzzer) echo 16384 ;;
    payload_fuzzer) echo 16384 ;;
    roundtrip_fuzzer) echo 16384 ;;
    api_decoder_fuzzer) echo 16384 ;;
    file_reader_fuzzer) echo 16384 ;;
  esac
}
dict() {
  case "$1" in
    wave_reader_fuzzer | roundtrip_fuzzer) echo "-dict=$root/fuzz/wave.dict" ;;
    stream_fuzzer | api_decoder_fuzzer | file_reader_fuzzer) echo "-dict=$root/fuzz/stream.dict" ;;
  esac
}

# -rss_limit_mb bounds the whole process (sanitizer overhead included);
# -malloc_limit_mb bounds any single allocation: the largest buffer either
# program needs is a few hundred kilobytes.
run_target() {
  local target="$1"
  mkdir -p "$scratch/$target" "$scratch/artifacts"
  # A small quarantine keeps the measured memory close to the programs' own.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0:quarantine_size_mb=32"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=512 -malloc_limit_mb=64 \
    -max_len="$(max_len "$target")" $(dict "$target") -print_final_stats=1 \
    -artifact_prefix="$scratch/artifacts/$target-" \
    "$scratch/$target" "$root/fuzz/corpus/$target" >"$scratch/$target.log" 2>&1
}

echo "Fuzzing ${targets[*]} for $seconds s each; scratch folder $scratch"
jobs_max="$(nproc)"
declare -A pid_of
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do sleep 1; done
  run_target "$target" &
  pid_of[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  if wait "${pid_of[$target]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$target.log" | grep -o '[0-9]*$' || true)"
    echo "$target: no finding in $seconds s (${runs:-?} executions)"
  else
    failed=1
    echo "$target: FAILED; log $scratch/$target.log, inputs in $scratch/artifacts/"
    grep -E 'ERROR|SUMMARY|check failed|runtime error|Test unit written' "$scratch/$target.log" | head -20 || true
  fi
done
exit "$failed"
