#!/usr/bin/env bash
# Speed and memory of zolvan and zolvandec against peer codecs on the same
# material, in the same run.
#
#   bash bench/run.sh [--runs N] [--seconds S | --input FILE.wav] [--micro]
#
# Builds Release, writes the deterministic demo signal (S seconds, default
# 60, stereo 44.1 kHz) or takes the given WAVE file, then times
# whole-process runs of
#   zolvan, zolvan --tuned, zolvandec      (this codec)
#   lame -b 128, lame --decode             (MP3)
#   opusenc --bitrate 128, opusdec         (Opus)
# on it: one warm-up round, then N rounds (default 5) in which every program
# runs once, so that load from other processes hits all of them alike. It
# prints the median wall time of each program, its real-time factor, its
# peak resident memory, and the speed ratios Zolvan/peer. Absolute times
# mean little on a shared machine; the ratios are the figures to compare.
# --micro also builds and runs the micro-benchmarks of the hot stages.
#
# The build goes to build-bench/ (or $ZOLVAN_BENCH_BUILD).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

runs=5
seconds=60
micro=0
given=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --input) given="$2"; shift 2 ;;
    --micro) micro=1; shift ;;
    *) echo "usage: bash bench/run.sh [--runs N] [--seconds S | --input FILE.wav] [--micro]" >&2; exit 2 ;;
  esac
done

packages=(cmake g++ make lame opus-tools time sox)
[ "$micro" -eq 1 ] && packages+=(libbenchmark-dev)
bash "$root/scripts/install_deps.sh" "${packages[@]}"

build="${ZOLVAN_BENCH_BUILD:-$root/build-bench}"
bench_option=OFF
[ "$micro" -eq 1 ] && bench_option=ON
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZOLVAN_TESTS=OFF \
  -DZOLVAN_BENCH="$bench_option" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
input="$work/demo.wav"
if [ -n "$given" ]; then
  cp "$given" "$input"
  seconds=$(soxi -D "$input")
  what="$given ($(soxi -c "$input") channels, $(soxi -r "$input") Hz, $seconds s)"
else
  "$build/zolvan_demo" "$input" "$seconds" 2 44100
  what="${seconds} s stereo 44.1 kHz demo signal"
fi

# Streams the decoders read, made once before timing.
"$build/zolvan" "$input" "$work/demo.zlv" >/dev/null
lame --quiet -b 128 "$input" "$work/demo.mp3"
opusenc --quiet --bitrate 128 "$input" "$work/demo.opus"

names=(zolvan tuned zolvandec lame-enc lame-dec opusenc opusdec)
command_of() {
  case "$1" in
    zolvan) echo "$build/zolvan $input $work/out.zlv" ;;
    tuned) echo "$build/zolvan --tuned $input $work/out.zlv" ;;
    zolvandec) echo "$build/zolvandec $work/demo.zlv $work/out.wav" ;;
    lame-enc) echo "lame --quiet -b 128 $input $work/out.mp3" ;;
    lame-dec) echo "lame --quiet --decode $work/demo.mp3 $work/out.wav" ;;
    opusenc) echo "opusenc --quiet --bitrate 128 $input $work/out.opus" ;;
    opusdec) echo "opusdec --quiet $work/demo.opus $work/out.wav" ;;
  esac
}

# One timed run: appends the wall time in seconds to $work/<name>.time.
# Every program writes a new file: the previous run's output is deleted
# before the clock starts, so that no program pays for truncating another
# one's 10 MB file. The clock covers the program alone (no wrapper process).
run_once() {
  local name="$1" start end
  rm -f "$work"/out.*
  start=$EPOCHREALTIME
  # shellcheck disable=SC2046
  $(command_of "$name") >/dev/null 2>&1
  end=$EPOCHREALTIME
  echo "$start $end" | awk '{ printf "%.6f\n", $2 - $1 }' >>"$work/$name.time"
}

# One untimed run under /usr/bin/time: appends the peak resident set in KiB
# to $work/<name>.rss. (Starting the wrapper costs about 1.5 ms, which the
# timed runs leave out.)
measure_memory() {
  local name="$1"
  rm -f "$work"/out.*
  # shellcheck disable=SC2046
  /usr/bin/time -f "%M" -o "$work/$name.rss1" $(command_of "$name") >/dev/null 2>&1
  cat "$work/$name.rss1" >>"$work/$name.rss"
}

for name in "${names[@]}"; do run_once "$name"; done  # warm-up
for name in "${names[@]}"; do rm -f "$work/$name.time" "$work/$name.rss"; done
for ((r = 0; r < runs; ++r)); do
  for name in "${names[@]}"; do run_once "$name"; done
done
for name in "${names[@]}"; do measure_memory "$name"; done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak() { sort -g "$1" | tail -n 1; }

declare -A time rss
for name in "${names[@]}"; do
  time[$name]=$(median "$work/$name.time")
  rss[$name]=$(peak "$work/$name.rss")
done

echo
echo "Input: $what; median of $runs runs after a warm-up"
printf "%-10s %10s %12s %12s\n" program "wall s" "x real time" "peak RSS MiB"
for name in "${names[@]}"; do
  awk -v n="$name" -v t="${time[$name]}" -v s="$seconds" -v m="${rss[$name]}" \
    'BEGIN { printf "%-10s %10.3f %12.1f %12.2f\n", n, t, s / t, m / 1024 }'
done

echo
echo "Speed ratios (peer time / Zolvan time; above 1 means Zolvan is faster)"
ratio() {
  awk -v label="$1" -v peer="$2" -v own="$3" -v target="$4" 'BEGIN {
    r = peer / own
    if (target != "") printf "%-34s %6.2f   (target %s: %s)\n", label, r, target, (r >= target) ? "met" : "NOT met"
    else printf "%-34s %6.2f\n", label, r
  }'
}
ratio "zolvan    vs lame -b 128" "${time[lame-enc]}" "${time[zolvan]}" 4
ratio "zolvan --tuned vs lame -b 128" "${time[lame-enc]}" "${time[tuned]}" 2
ratio "zolvan --tuned vs zolvan" "${time[zolvan]}" "${time[tuned]}" ""
ratio "zolvandec vs lame --decode" "${time[lame-dec]}" "${time[zolvandec]}" 3
ratio "zolvan    vs opusenc --bitrate 128" "${time[opusenc]}" "${time[zolvan]}" ""
ratio "zolvandec vs opusdec" "${time[opusdec]}" "${time[zolvandec]}" ""
awk -v e="${rss[zolvan]}" -v d="${rss[zolvandec]}" 'BEGIN {
  printf "Peak RSS zolvan %.2f MiB, zolvandec %.2f MiB (target below 8 MiB: %s)\n",
    e / 1024, d / 1024, (e < 8192 && d < 8192) ? "met" : "NOT met"
}'

if [ "$micro" -eq 1 ]; then
  echo
  "$build/bench/zolvan_microbench"
fi
