#!/usr/bin/env bash
# How closely the achieved bit rate follows the chosen one, on real music.
#
#   bash bench/bitrate.sh [DIR]
#
# Codes every WAVE file of DIR (default $ZOLVAN_CORPUS, else out/corpus,
# which bench/corpus.sh builds when it holds no READY) at the stereo
# targets 32 48 64 96 128 160 192 256 320 kbit/s and, after a sox downmix,
# at the mono targets 16 24 32 48 64 96 128 160 (a mono item at the mono
# targets only). Achieved rate = the whole stream's bytes * 8 /
# the input's duration. Each line: item, channels, target, achieved,
# deviation in %, and what the material allows: the item coded at the
# highest target accepted gives each block's most bits (the encoder's
# finest quantization), and "reachable" is the rate of an encoder without
# look-ahead that spends in every block the target's bits plus all that
# earlier blocks saved, as far as the block can take them. A rate within
# 3% of its target is "ok"; one further below it that lies within 3% of
# the reachable rate is "material" (blocks that cannot take the target's
# bits hold it down); anything else is "MISS".
#
# The encoder is $ZOLVAN_BIN_DIR/zolvan (default build/) when it takes -b;
# otherwise build/bench/zolvan_bitrate_encode (configure with
# -DZOLVAN_BENCH=ON), the same library call. Needs sox and python3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-${ZOLVAN_CORPUS:-$root/out/corpus}}"
bin="${ZOLVAN_BIN_DIR:-$root/build}"
if [ $# -eq 0 ] && [ ! -f "$dir/READY" ]; then bash "$root/bench/corpus.sh" "$dir"; fi
[ -d "$dir" ] || { echo "no folder $dir" >&2; exit 1; }
command -v sox >/dev/null || { echo "sox is missing (bash scripts/install_deps.sh sox)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# zolvan -b when it takes it and the rate changes the stream, or the bench
# tool. Every output is removed first, so a refused run leaves none.
sox -n -r 44100 -c 1 -b 16 "$work/probe.wav" synth 1 whitenoise vol 0.3
size_at() {
  rm -f "$work/probe.zlv"
  "$bin/zolvan" -b "$1" "$work/probe.wav" "$work/probe.zlv" >/dev/null 2>&1 && stat -c %s "$work/probe.zlv"
}
low_size=$(size_at 32 || true)
high_size=$(size_at 256 || true)
if [ -n "$low_size" ] && [ -n "$high_size" ] && [ "$low_size" -lt "$high_size" ]; then
  encode() { rm -f "$3"; "$bin/zolvan" -b "$1" "$2" "$3" >/dev/null 2>&1; }
  echo "encoder: $bin/zolvan -b"
elif [ -x "$bin/bench/zolvan_bitrate_encode" ]; then
  encode() { rm -f "$3"; "$bin/bench/zolvan_bitrate_encode" "$1" "$2" "$3"; }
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
# The reachable rate: stream coded at the top rate, channels, samples per
# channel, sample rate, target.
reachable() {
  python3 - "$@" <<'PY'
import sys
path, channels, samples, rate, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
data = open(path, "rb").read()
pos, total, saved = 13, 13 * 8, 0.0
per_block = target * 1000 * 1024 / rate
while pos + 2 <= len(data):
    most = 0
    for _ in range((channels + 1) // 2):
        n = data[pos] | data[pos + 1] << 8
        pos += 2 + n
        most += (2 + n) * 8
    # The block spends its share and what earlier blocks saved, as far as
    # it can take bits.
    spent = min(most, per_block + saved)
    saved += per_block - spent
    total += spent
print("%.2f" % (total / (samples / rate) / 1000))
PY
}

total=0; within=0; material=0; missed=0
run_item() {  # name, wav, targets
  local name="$1" wav="$2" targets="$3"
  local ch rate samples top k got dev reach note
  ch=$(soxi -c "$wav"); rate=$(soxi -r "$wav"); samples=$(soxi -s "$wav")
  top=$(rate_max "$ch" "$rate")
  encode "$top" "$wav" "$work/top.zlv"
  for k in $targets; do
    encode "$k" "$wav" "$work/s.zlv"
    got=$(kbps_of "$work/s.zlv" "$samples" "$rate")
    dev=$(awk -v g="$got" -v k="$k" 'BEGIN { printf "%+.1f", (g - k) * 100 / k }')
    reach=$(reachable "$work/top.zlv" "$ch" "$samples" "$rate" "$k")
    note=$(awk -v g="$got" -v k="$k" -v c="$reach" 'BEGIN {
      if (g >= k * 0.97 && g <= k * 1.03) print "ok"; else if (g < k && g >= c * 0.97) print "material"; else print "MISS" }')
    total=$((total + 1))
    case "$note" in ok) within=$((within + 1)) ;; material) material=$((material + 1)) ;; *) missed=$((missed + 1)) ;; esac
    printf "%-24s %2s %5s %6s %9s %7s %9s  %s\n" "$name" "$ch" "$rate" "$k" "$got" "$dev" "$reach" "$note"
  done
}

printf "%-24s %2s %5s %6s %9s %7s %9s  %s\n" item ch rate target achieved "dev%" reachable note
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
echo "$total rates: $within within 3% of the target, $material below it where the material takes fewer bits, $missed missed"
