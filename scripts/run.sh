#!/usr/bin/env bash
# Builds the codec and encodes a WAVE file: the one given, or a built-in
# deterministic demo signal (10 seconds of stereo 44.1 kHz music-like
# material) when none is given. Output goes to out/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install_deps.sh" cmake g++ make
cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DZOLVAN_TESTS=OFF >/dev/null
cmake --build "$root/build-release" -j "$(nproc)" >/dev/null
mkdir -p "$root/out"
if [ $# -ge 1 ]; then
  input="$1"
else
  input="$root/out/demo.wav"
  "$root/build-release/zolvan_demo" "$input" 10 2 44100
  echo "Demo signal written to $input"
fi
stream="$root/out/$(basename "$input").zlv"
"$root/build-release/zolvan" "$input" "$stream"
echo
echo "Stream: $stream ($(stat -c %s "$stream") bytes)"
