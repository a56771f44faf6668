#!/usr/bin/env bash
# Builds the codec, encodes a WAVE file (the one given, or a built-in
# deterministic demo signal: 10 seconds of stereo 44.1 kHz music-like
# material), decodes the stream again and reports the stream size, the bit
# rate and the signal-to-noise ratio of the decoded output against the input
# delayed by one block (1024 samples). Files go to out/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build_release.sh"
bin="$root/build-release"
mkdir -p "$root/out"
if [ $# -ge 1 ]; then
  input="$1"
else
  input="$root/out/demo.wav"
  "$bin/zolvan_demo" "$input" 10 2 44100
  echo "Demo signal written to $input"
fi
name="$(basename "$input")"
stream="$root/out/$name.zlv"
decoded="$root/out/$name.decoded.wav"
"$bin/zolvan" "$input" "$stream"
echo
"$bin/zolvandec" "$stream" "$decoded"
echo
echo
echo "Stream  : $stream"
echo "Decoded : $decoded"
"$bin/zolvan_compare" "$input" "$stream" "$decoded"
