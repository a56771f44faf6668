#!/usr/bin/env bash
# Perceived quality of zolvan against peer codecs at the same bit rate,
# measured with PEAQ (ITU-R BS.1387, basic model).
#
#   bash bench/quality.sh [--codecs LIST] [--items LIST | --half NAME] [--corpus DIR]
#                         [--rate KBPS | --rates LIST] [--out DIR] [--chart FILE]
#                         [--jobs N] [--keep] [--no-cache]
#
#   --codecs  comma-separated, from the list below (default: all but opus-cvbr;
#             with --rates: zolvan,tuned,lame,vorbis,opus-cvbr)
#               zolvan  the reference encoder (-b 128, mono -b 64, when the
#                       program has -b; else its default rate, marked)
#               tuned   zolvan --tuned at the same rates (reported unavailable
#                       when the program has no --tuned)
#               lame    lame -b 128 (mono -b 64), CBR; lame --decode
#               opus    opusenc --bitrate 128 (mono 64); opusdec at the item's rate
#               opus-cvbr  the same with --cvbr: Opus's default VBR spends up to
#                       60% more than asked on tonal items, constrained VBR
#                       stays within about 2%
#               vorbis  oggenc -q4 (mono -q2: about 63 kbit/s on this corpus,
#                       the level nearest 64); with --rate or --rates,
#                       oggenc -b KBPS without --managed: VBR at the quality
#                       libvorbis maps to that nominal rate; oggdec
#   --rate    the stereo rate in kbit/s (default 128); mono items at half of it
#   --rates   comma-separated stereo rates (mono at half of each): one run per
#             rate into OUT/rate-KBPS/, then the rate-quality curve: median ODG
#             against median achieved kbit/s per codec (OUT/curve.txt,
#             OUT/curve.csv and the chart, OUT/curve.png unless --chart);
#             the held-out half unless --items or --half
#   --items   comma-separated item names (default: the whole corpus)
#   --half    the items of one half of the corpus: held-out or tuning (as
#             bench/corpus.sh splits it, in DIR/halves.txt); the table shows
#             each item's half and the medians of each half apart
#   --corpus  the corpus folder (default $ZOLVAN_CORPUS, else out/corpus);
#             bench/corpus.sh brings out/corpus up to date and builds any
#             other folder that holds no READY
#   --out     output folder (default out/quality): quality.txt (the table),
#             quality.csv, quality.png
#   --chart   where the PNG chart goes (default OUT/quality.png)
#   --jobs    parallel measurements (default: the number of cores)
#   --keep    keep the coded and decoded files in OUT/work
#   --no-cache  measure the peers again (their grades are kept in
#             out/quality-cache, or $ZOLVAN_QUALITY_CACHE, keyed by the item's
#             bytes, the codec, its version, odg.sh and peaq, and reused by
#             default, so a run for zolvan, tuned and lame costs no more
#             than one for zolvan and tuned)
#
# Binaries: $ZOLVAN_BIN_DIR (zolvan, zolvandec) if set, else a Release build
# by scripts/build_release.sh. PEAQ: the `peaq` program of GstPEAQ from $PEAQ
# (its plugin from $PEAQ_PLUGIN_DIR or beside it), else built by
# ../shared/quality/build_peaq.sh; the ODG comes from ../shared/quality/odg.sh
# (or $ODG_SH). Each decoder's delay is measured on clicks before the run and
# cut before comparing. kbit/s is the coded file's size (container included)
# over the item's duration (at the item's own sample rate). A decoder that
# gives another sample rate than the item's (lame lowers it at low rates) has
# its output resampled to the item's rate with sox before grading.
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "$0")/.." && pwd)"
DEFAULT_CODECS=zolvan,tuned,lame,opus,vorbis
ALL_CODECS=$DEFAULT_CODECS,opus-cvbr
orig_args="$*"

usage() {
  echo "usage: bash bench/quality.sh [--codecs LIST] [--items LIST | --half NAME] [--corpus DIR] [--rate KBPS | --rates LIST] [--out DIR] [--chart FILE] [--jobs N] [--keep] [--no-cache]" >&2
  echo "  codecs: $ALL_CODECS" >&2
  exit 2
}
need_arg() { [ $# -ge 2 ] && [ -n "$2" ] || { echo "quality.sh: $1 needs a value" >&2; usage; }; }

codecs=""
items=""
rate=""
rates=""
half=""
corpus="${ZOLVAN_CORPUS:-$root/out/corpus}"
out="$root/out/quality"
chart=""
jobs="$(nproc)"
keep=0
use_cache=1
while [ $# -gt 0 ]; do
  case "$1" in
    --codecs) need_arg "$@"; codecs="$2"; shift 2 ;;
    --items) need_arg "$@"; items="$2"; shift 2 ;;
    --half) need_arg "$@"; half="$2"; shift 2 ;;
    --rate) need_arg "$@"; rate="$2"; shift 2 ;;
    --rates) need_arg "$@"; rates="$2"; shift 2 ;;
    --corpus) need_arg "$@"; corpus="$2"; shift 2 ;;
    --out) need_arg "$@"; out="$2"; shift 2 ;;
    --chart) need_arg "$@"; chart="$2"; shift 2 ;;
    --jobs) need_arg "$@"; jobs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --no-cache) use_cache=0; shift ;;
    -h|--help) usage ;;
    *) echo "quality.sh: unknown argument: $1" >&2; usage ;;
  esac
done
case "$jobs" in ''|*[!0-9]*|0) echo "quality.sh: --jobs needs a positive number, not '$jobs'" >&2; exit 2 ;; esac
case "$half" in ''|held-out|tuning) ;; *) echo "quality.sh: --half is held-out or tuning, not '$half'" >&2; exit 2 ;; esac
[ -z "$half" ] || [ -z "$items" ] || { echo "quality.sh: --items and --half exclude each other" >&2; exit 2; }
[ -z "$rate" ] || [ -z "$rates" ] || { echo "quality.sh: --rate and --rates exclude each other" >&2; exit 2; }
# A stereo rate: a whole number of kbit/s whose half, the mono rate, is one too.
check_rate() {
  case "$1" in
    ''|*[!0-9]*|0*) echo "quality.sh: a rate is an even number of kbit/s from 16 to 512, not '$1'" >&2; exit 2 ;;
  esac
  if [ "$1" -lt 16 ] || [ "$1" -gt 512 ] || [ $(($1 % 2)) -ne 0 ]; then
    echo "quality.sh: a rate is an even number of kbit/s from 16 to 512, not '$1'" >&2; exit 2
  fi
}
rate_list=()
if [ -n "$rates" ]; then
  case "$rates" in ,*|*,|*,,*) echo "quality.sh: --rates has an empty entry: '$rates'" >&2; exit 2 ;; esac
  IFS=, read -r -a rate_list <<<"$rates"
  for r in "${rate_list[@]}"; do check_rate "$r"; done
  [ "$(printf '%s\n' "${rate_list[@]}" | sort -u | wc -l)" -eq ${#rate_list[@]} ] ||
    { echo "quality.sh: --rates names a rate twice: '$rates'" >&2; exit 2; }
  codecs="${codecs:-zolvan,tuned,lame,vorbis,opus-cvbr}"
  [ -n "$items" ] || half="${half:-held-out}"
fi
[ -z "$rate" ] || check_rate "$rate"
codecs="${codecs:-$DEFAULT_CODECS}"
IFS=, read -r -a codec_list <<<"$codecs"
[ ${#codec_list[@]} -gt 0 ] || { echo "quality.sh: --codecs is empty" >&2; exit 2; }
for c in "${codec_list[@]}"; do
  case ",$ALL_CODECS," in *",$c,"*) ;; *) echo "quality.sh: unknown codec '$c' (known: $ALL_CODECS)" >&2; exit 2 ;; esac
done
uses() { case ",$codecs," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

# --- tools ---
packages=(sox python3 gnuplot-nox)
uses lame && packages+=(lame)
{ uses opus || uses opus-cvbr; } && packages+=(opus-tools)
uses vorbis && packages+=(vorbis-tools)
bash "$root/scripts/install_deps.sh" "${packages[@]}"

ODG_SH="${ODG_SH:-$root/../shared/quality/odg.sh}"
if [ -z "${PEAQ:-}" ] || [ ! -x "$PEAQ" ]; then
  build_peaq="$root/../shared/quality/build_peaq.sh"
  if [ -n "${PEAQ:-}" ]; then
    echo "quality.sh: PEAQ=$PEAQ is not an executable program" >&2; exit 1
  elif [ -f "$build_peaq" ]; then
    echo "Building PEAQ with $build_peaq ..."
    paths="$(bash "$build_peaq")"
    PEAQ="$(sed -n 's/^PEAQ=//p' <<<"$paths")"
    PEAQ_PLUGIN_DIR="$(sed -n 's/^PEAQ_PLUGIN_DIR=//p' <<<"$paths")"
  else
    echo "quality.sh: no PEAQ program: set PEAQ to GstPEAQ's 'peaq' (and PEAQ_PLUGIN_DIR to the folder of" >&2
    echo "  libgstpeaq.so), or provide ../shared/quality/build_peaq.sh beside the project to build it" >&2
    exit 1
  fi
fi
if [ -z "${PEAQ_PLUGIN_DIR:-}" ]; then
  PEAQ_PLUGIN_DIR="$(cd "$(dirname "$PEAQ")/.." && pwd)/lib/gstreamer-1.0"
fi
[ -f "$PEAQ_PLUGIN_DIR/libgstpeaq.so" ] ||
  { echo "quality.sh: libgstpeaq.so is not in $PEAQ_PLUGIN_DIR (set PEAQ_PLUGIN_DIR)" >&2; exit 1; }
[ -f "$ODG_SH" ] ||
  { echo "quality.sh: no odg.sh at $ODG_SH (it comes with ../shared/quality/; or set ODG_SH)" >&2; exit 1; }
export PEAQ PEAQ_PLUGIN_DIR

# The default corpus is brought up to date (corpus.sh returns at once when
# every item is there); another folder is built only when it has no READY.
if [ ! -f "$corpus/READY" ] || [ "$corpus" = "$root/out/corpus" ]; then
  bash "$root/bench/corpus.sh" "$corpus"
fi
if [ -n "${ZOLVAN_BIN_DIR:-}" ]; then
  bin="$ZOLVAN_BIN_DIR"
else
  bash "$root/scripts/build_release.sh"
  bin="$root/build-release"
fi
if uses zolvan || uses tuned; then
  for p in zolvan zolvandec; do
    [ -x "$bin/$p" ] || { echo "quality.sh: $bin/$p is missing" >&2; exit 1; }
  done
fi
# Debian's interpreter when there is one: a version manager's shim in front of
# python3 costs about a second a call.
py="$(command -v /usr/bin/python3 || command -v python3)"

# --- rate-quality curve: one run per rate, then the medians against rate ---
if [ ${#rate_list[@]} -gt 0 ]; then
  mkdir -p "$out"
  pass=(--codecs "$codecs" --corpus "$corpus" --jobs "$jobs")
  if [ -n "$half" ]; then pass+=(--half "$half"); else pass+=(--items "$items"); fi
  [ "$keep" -eq 1 ] && pass+=(--keep)
  [ "$use_cache" -eq 0 ] && pass+=(--no-cache)
  for r in "${rate_list[@]}"; do
    echo "=== $r kbit/s stereo, $((r / 2)) mono ==="
    ZOLVAN_BIN_DIR="$bin" bash "$0" "${pass[@]}" --rate "$r" --out "$out/rate-$r"
  done
  chart="${chart:-$out/curve.png}"
  {
    echo "Rate-quality curve (PEAQ basic model, ODG; medians over the items graded at each rate)"
    echo "command: bash bench/quality.sh $orig_args"
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); per-rate tables: $out/rate-*/quality.txt"
    echo
    "$py" "$root/bench/quality_report.py" curve "$out" "$codecs" "$out/curve.dat" "${rate_list[@]}"
  } >"$out/curve.txt"
  cat "$out/curve.txt"
  # Two panels, stereo and mono: median ODG against median achieved rate.
  nc=${#codec_list[@]}
  gnuplot <<EOF
set terminal pngcairo size 1100,480 font "DejaVu Sans,10"
set output "$chart"
set termoption noenhanced
set multiplot layout 1,2 title "Median PEAQ ODG against achieved rate (higher is better)"
set grid
set ylabel "median ODG"
set key bottom right
set datafile missing "NaN"
codecs = "$(tr ',' ' ' <<<"$codecs")"
colour(c) = c eq "zolvan" ? "#7b3294" : c eq "tuned" ? "#d7191c" : c eq "lame" ? "#1a9641" : c eq "opus" ? "#56b4e9" : c eq "opus-cvbr" ? "#0072b2" : "#e6ab02"
set title "stereo"
set xlabel "achieved kbit/s (median)"
plot for [i=0:$((nc - 1))] "$out/curve.dat" index i using 2:3 with linespoints lw 2 pt 7 lc rgb colour(word(codecs, i + 1)) title word(codecs, i + 1)
set title "mono"
plot for [i=0:$((nc - 1))] "$out/curve.dat" index i using 4:5 with linespoints lw 2 pt 7 lc rgb colour(word(codecs, i + 1)) title word(codecs, i + 1)
unset multiplot
EOF
  echo "curve: $out/curve.txt; csv: $out/curve.csv; chart: $chart"
  exit 0
fi
kb_stereo="${rate:-128}"
kb_mono=$((kb_stereo / 2))
rate_given=0
[ -z "$rate" ] || rate_given=1

item_list=()
halves="$corpus/halves.txt"
[ -f "$halves" ] || halves=""
if [ -n "$half" ]; then
  [ -n "$halves" ] || { echo "quality.sh: $corpus has no halves.txt (made by bench/corpus.sh)" >&2; exit 1; }
  items="$(awk -v h="$half" '$2 == h { printf "%s%s", sep, $1; sep = "," }' "$halves")"
fi
if [ -n "$items" ]; then
  IFS=, read -r -a item_list <<<"$items"
  for i in "${item_list[@]}"; do
    [ -f "$corpus/$i.wav" ] || { echo "quality.sh: no item $i in $corpus" >&2; exit 2; }
  done
else
  for f in "$corpus"/*.wav; do item_list+=("$(basename "$f" .wav)"); done
fi
[ ${#item_list[@]} -gt 0 ] || { echo "quality.sh: no items in $corpus" >&2; exit 1; }

mkdir -p "$out"
chart="${chart:-$out/quality.png}"
work="$out/work"
rm -rf "$work"
mkdir -p "$work/probe" "$work/coded" "$work/res"
if [ "$keep" -eq 0 ]; then trap 'rm -rf "$work"' EXIT; fi
report="$root/bench/quality_report.py"

# --- what the zolvan program can do: the options arrive over time ---
"$py" "$report" clicks "$work/probe/c2.wav" 2
has_option() {  # has_option ARGS...: encodes the probe file with them
  rm -f "$work/probe/o.zlv"
  "$bin/zolvan" "$@" "$work/probe/c2.wav" "$work/probe/o.zlv" >/dev/null 2>&1 && [ -s "$work/probe/o.zlv" ]
}
has_b=0; has_tuned=0
if uses zolvan || uses tuned; then
  has_option -b 128 && has_b=1
  has_option --tuned && has_tuned=1
fi

# Encoder arguments of each codec for CHANNELS (1 or 2).
zolvan_rate() { if [ "$has_b" -eq 1 ]; then [ "$1" -eq 1 ] && echo "-b $kb_mono" || echo "-b $kb_stereo"; fi; }
encode() {  # encode CODEC CHANNELS IN OUT
  local kb=$kb_stereo; [ "$2" -eq 1 ] && kb=$kb_mono
  case "$1" in
    zolvan) "$bin/zolvan" $(zolvan_rate "$2") "$3" "$4" >/dev/null ;;
    tuned) "$bin/zolvan" --tuned $(zolvan_rate "$2") "$3" "$4" >/dev/null ;;
    lame) lame --quiet -b "$kb" "$3" "$4" ;;
    opus) opusenc --quiet --bitrate "$kb" "$3" "$4" ;;
    opus-cvbr) opusenc --quiet --cvbr --bitrate "$kb" "$3" "$4" ;;
    vorbis)
      if [ "$rate_given" -eq 1 ]; then oggenc -Q -b "$kb" "$3" -o "$4"
      elif [ "$2" -eq 1 ]; then oggenc -Q -q2 "$3" -o "$4"; else oggenc -Q -q4 "$3" -o "$4"; fi ;;
  esac
}
decode() {  # decode CODEC IN OUT.wav SAMPLE_RATE
  case "$1" in
    zolvan|tuned) "$bin/zolvandec" "$2" "$3" >/dev/null ;;
    lame) lame --quiet --decode "$2" "$3" ;;
    opus|opus-cvbr) opusdec --quiet --rate "$4" "$2" "$3" 2>/dev/null ;;
    vorbis) oggdec -Q -o "$3" "$2" ;;
  esac
  if [ "$(soxi -r "$3")" != "$4" ]; then
    sox "$3" "$3.rate.wav" rate -v "$4" && mv "$3.rate.wav" "$3"
  fi
}
export -f encode decode zolvan_rate
export bin has_b work report ODG_SH use_cache kb_stereo kb_mono rate_given

# --- header: versions and delays ---
first_line() { "$@" 2>&1 | grep -v '^$' | head -1 || true; }
{
  echo "Quality at equal rates, $kb_stereo kbit/s stereo, $kb_mono mono (PEAQ basic model, ODG: 0 inaudible ... -4 very annoying; an item against itself scores about +0.2)"
  echo "command: ${ZOLVAN_BIN_DIR:+ZOLVAN_BIN_DIR=$ZOLVAN_BIN_DIR }bash bench/quality.sh $orig_args"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); corpus: $corpus (${#item_list[@]} items)"
  if [ -n "${ZOLVAN_BIN_DIR:-}" ]; then src="given binaries"; else
    src="built from $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    git -C "$root" diff --quiet HEAD 2>/dev/null || src="$src + uncommitted changes"
  fi
  if uses zolvan || uses tuned; then
    echo "zolvan: $bin ($src); -b: $([ $has_b -eq 1 ] && echo yes || echo 'no: default rate, mono not at 64 kbit/s'); --tuned: $([ $has_tuned -eq 1 ] && echo yes || echo 'no: unavailable')"
  fi
  uses lame && echo "lame: $(first_line lame --version)"
  { uses opus || uses opus-cvbr; } && echo "opus: $(first_line opusenc --version)"
  uses vorbis && echo "vorbis: $(first_line oggenc --version)"
  echo "sox: $(first_line sox --version | sed 's/^sox: *//'); PEAQ: GstPEAQ $PEAQ"
} | tee "$out/header.txt"

# The delay of each codec for each channel count and sample rate of the
# items: a codec that resamples (lame at low rates) delays by another count.
declare -A delay item_ch item_rate
formats=""
for item in "${item_list[@]}"; do
  item_ch[$item]=$(soxi -c "$corpus/$item.wav")
  item_rate[$item]=$(soxi -r "$corpus/$item.wav")
  [ "${item_ch[$item]}" -le 2 ] ||
    { echo "quality.sh: $item has ${item_ch[$item]} channels; the table is for mono and stereo" >&2; exit 1; }
  case " $formats " in *" ${item_ch[$item]}@${item_rate[$item]} "*) ;; *) formats="$formats ${item_ch[$item]}@${item_rate[$item]}" ;; esac
done
delays=""
for c in "${codec_list[@]}"; do
  if [ "$c" = tuned ] && [ "$has_tuned" -eq 0 ]; then continue; fi
  delays="$delays; $c"
  for f in $formats; do
    ch=${f%@*} r=${f#*@}
    p="$work/probe/$c.$ch.$r"
    [ -f "$work/probe/c.$f.wav" ] || "$py" "$report" clicks "$work/probe/c.$f.wav" "$ch" "$r"
    encode "$c" "$ch" "$work/probe/c.$f.wav" "$p.bin" ||
      { echo "quality.sh: $c cannot encode the click probe" >&2; exit 1; }
    decode "$c" "$p.bin" "$p.wav" "$r" ||
      { echo "quality.sh: $c cannot decode the click probe" >&2; exit 1; }
    d="$("$py" "$report" delay "$p.wav")"
    [ "$d" -ge 0 ] || { echo "quality.sh: $c's decoded output starts $(( -d )) samples early: cannot align it" >&2; exit 1; }
    delay[$c@$f]="$d"
    delays="$delays $f:$d"
  done
done
echo "decoder delay, samples (channels@Hz:delay), measured on clicks and cut before comparing:${delays#;}" | tee -a "$out/header.txt"

# --- peers' grades depend only on the item and the tools: cached ---
cache="${ZOLVAN_QUALITY_CACHE:-$root/out/quality-cache}"
declare -A tool_key
tools_sum="$( { sha1sum "$ODG_SH" "$PEAQ" "$PEAQ_PLUGIN_DIR/libgstpeaq.so"; command -v sox; sox --version; } 2>&1 | sha1sum | cut -c1-40)"
for c in "${codec_list[@]}"; do
  case "$c" in
    lame) v="$(lame --version 2>&1 | head -1)" ;;
    opus|opus-cvbr) v="$(opusenc --version 2>&1 | head -1)$(opusdec --version 2>&1 | head -1)" ;;
    vorbis) v="$(oggenc --version 2>&1 | head -1)$(oggdec --version 2>&1 | head -1)" ;;
    *) continue ;;
  esac
  # A chosen rate is part of the key (with it, Vorbis is coded by rate, not by quality).
  r_key=""; [ "$rate_given" -eq 0 ] || r_key="|rate $kb_stereo"
  tool_key[$c]="$(printf '%s|%s|%s%s' "$c" "$v" "$tools_sum" "$r_key" | sha1sum | cut -c1-16)"
done
mkdir -p "$cache"

# --- one job per item and codec ---
run_one() {  # run_one ITEM CHANNELS CODEC DELAY CORPUS [CACHEFILE]
  local item=$1 ch=$2 codec=$3 dly=$4 src="$5/$1.wav" cached=${6:-}
  local coded="$work/coded/$item.$codec.bin" dec="$work/coded/$item.$codec.wav" res="$work/res/$item.$codec"
  local t0 t1 bytes n rate kbps odg
  if [ -n "$cached" ] && [ "$use_cache" -eq 1 ] && [ -s "$cached" ]; then cp "$cached" "$res"; return 0; fi
  t0=$(date +%s.%N)
  if ! encode "$codec" "$ch" "$src" "$coded" 2>"$res.err"; then
    echo "$item $ch $codec 0 fail encoding: $(head -c 200 "$res.err" | tr '\n' ' ')" >"$res"; return 0
  fi
  t1=$(date +%s.%N)
  rate=$(soxi -r "$src")
  if ! decode "$codec" "$coded" "$dec" "$rate" 2>"$res.err"; then
    echo "$item $ch $codec 0 fail decoding: $(head -c 200 "$res.err" | tr '\n' ' ')" >"$res"; return 0
  fi
  bytes=$(stat -c %s "$coded")
  n=$(soxi -s "$src")
  kbps=$(awk -v b="$bytes" -v n="$n" -v r="$rate" 'BEGIN { printf "%.2f", b * 8 / (n / r) / 1000 }')
  if ! odg=$(bash "$ODG_SH" "$src" "$dec" "$dly" 2>"$res.err") || case "$odg" in *nan*) true ;; *) false ;; esac; then
    echo "$item $ch $codec $kbps fail PEAQ: $odg $(head -c 200 "$res.err" | tr '\n' ' ')" >"$res"; return 0
  fi
  echo "$item $ch $codec $kbps $odg $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') $dly" >"$res"
  if [ -n "$cached" ]; then cp "$res" "$cached.tmp$$" && mv "$cached.tmp$$" "$cached"; fi
  rm -f "$dec" "$res.err"
}
run_line() {  # one tab-separated line of the job list: paths may hold blanks
  local a b c d e f
  IFS=$'\t' read -r a b c d e f <<<"$1"
  run_one "$a" "$b" "$c" "$d" "$e" "$f"
}
export -f run_one run_line

joblist="$work/jobs"
: >"$joblist"
for item in "${item_list[@]}"; do
  ch=${item_ch[$item]}
  for c in "${codec_list[@]}"; do
    if [ "$c" = tuned ] && [ "$has_tuned" -eq 0 ]; then
      echo "$item $ch $c 0 unavailable" >"$work/res/$item.$c"; continue
    fi
    d=${delay[$c@$ch@${item_rate[$item]}]}
    cached=""
    if [ -n "${tool_key[$c]:-}" ]; then
      cached="$cache/$(sha1sum <"$corpus/$item.wav" | cut -c1-16).$ch.${tool_key[$c]}.$d"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$item" "$ch" "$c" "$d" "$corpus" "$cached" >>"$joblist"
  done
done
from_cache=0
while IFS=$'\t' read -r _ _ _ _ _ f; do
  if [ -n "$f" ] && [ "$use_cache" -eq 1 ] && [ -s "$f" ]; then from_cache=$((from_cache + 1)); fi
done <"$joblist"
start=$(date +%s)
xargs -d '\n' -n 1 -P "$jobs" bash -c 'run_line "$1"' _ <"$joblist"
echo "graded $(wc -l <"$joblist") item/codec pairs ($from_cache from the cache) in $(( $(date +%s) - start )) s with $jobs jobs"

cat "$work"/res/* >"$work/results"
{ cat "$out/header.txt"; echo; "$py" "$report" report "$work/results" "$out" "$codecs" "$work/chart.dat" "$kb_stereo" $halves; } \
  >"$out/quality.txt"
sed -n "$(( $(wc -l <"$out/header.txt") + 1 )),\$p" "$out/quality.txt"

# --- chart: ODG per item, one bar per codec ---
ncodec=$(( $(head -1 "$work/chart.dat" | wc -w) - 1 ))
if [ "$ncodec" -eq 0 ]; then
  echo "no grades to chart"; exit 0
fi
# One colour per codec, whichever codecs a run shows.
colours=""
for c in $(head -1 "$work/chart.dat" | cut -d' ' -f2-); do
  case "$c" in
    zolvan) colours="$colours #7b3294" ;; tuned) colours="$colours #d7191c" ;;
    lame) colours="$colours #1a9641" ;; opus) colours="$colours #56b4e9" ;;
    opus-cvbr) colours="$colours #0072b2" ;; *) colours="$colours #e6ab02" ;;
  esac
done
gnuplot <<EOF
set terminal pngcairo size 1200,560 font "DejaVu Sans,10"
set output "$chart"
set termoption noenhanced
set title "PEAQ ODG per item at equal rates ($kb_stereo kbit/s stereo, $kb_mono kbit/s mono; higher is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set yrange [*<-1:0.3]
set ytics 0.25
set grid ytics
set ylabel "ODG"
set xtics rotate by -35 scale 0
set key outside right top vertical
colours = "${colours# }"
plot for [i=2:$((ncodec + 1))] "$work/chart.dat" using i:xtic(1) title columnheader(i) lc rgb word(colours, i - 1)
EOF
echo "table: $out/quality.txt; csv: $out/quality.csv; chart: $chart"
