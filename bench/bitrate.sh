#!/usr/bin/env bash
# How closely the achieved bit rate follows the chosen one, on real music.
#
#   bash bench/bitrate.sh [DIR]
#
# Codes every WAVE file of DIR (default /work/corpus, else $ZOLVAN_CORPUS)
# at the stereo targets 32 48 64 96 128 160 192 256 320 kbit/s and, after a
# sox downmix, at the mono targets 16 24 32 48 64 96 128 160 (a mono item
# at the mono targets only). Achieved rate = the whole stream's bytes * 8 /
# the input's duration. Each line: item, channels, target, achieved,
# deviation in %, and the item's ceiling: the rate achieved at the highest
# target accepted, which the material cannot exceed at any target (the
# finest quantization the encoder uses). "ceiling" marks a rate more than
# 3% below its target that lies within 3% of that ceiling.
#
# The encoder is $ZOLVAN_BIN_DIR/zolvan (default build/) when it takes -b;
# otherwise build/bench/zolvan_bitrate_encode (configure with
# -DZOLVAN_BENCH=ON), the same library call.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-${ZOLVAN_CORPUS:-/work/corpus}}"
bin="${ZOLVAN_BIN_DIR:-$root/build}"
[ -d "$dir" ] || { echo "no folder $dir" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox is missing (bash scripts/install_deps.sh sox)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# zolvan -b, or the bench tool.
sox -n -r 44100 -c 1 -b 16 "$work/tiny.wav" synth 0.1 sine 440
if "$bin/zolvan" -b 64 "$work/tiny.wav" "$work/tiny.zlv" >/dev/null 2>&1 && [ -s "$work/tiny.zlv" ]; then
  encode() { "$bin/zolvan" -b "$1" "$2" "$3" >/dev/null 2>&1; }
  echo "encoder: $bin/zolvan -b"
elif [ -x "$bin/bench/zolvan_bitrate_encode" ]; then
  encode() { "$bin/bench/zolvan_bitrate_encode" "$1" "$2" "$3"; }
  echo "encoder: $bin/bench/zolvan_bitrate_encode"
else
  echo "no encoder taking a bit rate in $bin (build with -DZOLVAN_BENCH=ON)" >&2
  exit 1
fi

stereo_targets="32 48 64 96 128 160 192 256 320"
mono_targets="16 24 32 48 64 96 128 160"
# The top of the accepted range: 8 kbit/s per channel per kHz.
rate_max() { echo $(( $1 * $2 * 8 / 1000 )); }
kbps_of() {  # stream file, samples per channel, sample rate
  awk -v b="$(stat -c %s "$1")" -v n="$2" -v r="$3" 'BEGIN { printf "%.2f", b * 8 / (n / r) / 1000 }'
}

total=0; within=0; ceiling=0; missed=0
run_item() {  # name, wav, targets
  local name="$1" wav="$2" targets="$3"
  local ch rate samples top ceil k got dev note
  ch=$(soxi -c "$wav"); rate=$(soxi -r "$wav"); samples=$(soxi -s "$wav")
  top=$(rate_max "$ch" "$rate")
  encode "$top" "$wav" "$work/s.zlv"
  ceil=$(kbps_of "$work/s.zlv" "$samples" "$rate")
  for k in $targets; do
    encode "$k" "$wav" "$work/s.zlv"
    got=$(kbps_of "$work/s.zlv" "$samples" "$rate")
    dev=$(awk -v g="$got" -v k="$k" 'BEGIN { printf "%+.1f", (g - k) * 100 / k }')
    note=$(awk -v g="$got" -v k="$k" -v c="$ceil" 'BEGIN {
      if (g >= k * 0.97 && g <= k * 1.03) print "ok"; else if (g < k && g >= c * 0.97) print "ceiling"; else print "MISS" }')
    total=$((total + 1))
    case "$note" in ok) within=$((within + 1)) ;; ceiling) ceiling=$((ceiling + 1)) ;; *) missed=$((missed + 1)) ;; esac
    printf "%-22s %2s %6s %9s %7s %9s  %s\n" "$name" "$ch" "$k" "$got" "$dev" "$ceil" "$note"
  done
}

printf "%-22s %2s %6s %9s %7s %9s  %s\n" item ch target achieved "dev%" ceiling note
for wav in "$dir"/*.wav; do
  name="$(basename "$wav" .wav)"
  ch=$(soxi -c "$wav")
  if [ "$ch" -eq 2 ]; then
    run_item "$name" "$wav" "$stereo_targets"
    sox "$wav" -c 1 "$work/mono.wav" remix -
    run_item "$name (mono)" "$work/mono.wav" "$mono_targets"
  elif [ "$ch" -eq 1 ]; then
    run_item "$name" "$wav" "$mono_targets"
  fi
done
echo "$total rates: $within within 3% of the target, $ceiling below it at the material's ceiling, $missed missed"
