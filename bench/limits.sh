#!/usr/bin/env bash
# What limits zolvan --tuned on items where lame grades higher: each item is
# coded by both at one rate, then graded as coded and with one frequency
# range of the tuned decoding taken from lame's (bench/error_map.py swap);
# a range whose swap lifts the grade to lame's is where the loss lies. The
# last columns tell whether each codec's error follows the signal's
# envelope (error_map.py spread: SNR of the loudest and quietest quarter of
# 6 ms segments).
#
#   bash bench/limits.sh [--rate KBPS] [--items LIST | --half NAME] [--corpus DIR] [--all]
#
#   --rate   stereo rate in kbit/s (default 128); mono items at half of it
#   --items  comma-separated item names; --half: one half of the corpus
#            (default: the held-out half)
#   --corpus the corpus folder (default $ZOLVAN_CORPUS, else out/corpus,
#            built by bench/corpus.sh)
#   --all    every item, not only those where tuned is more than 0.02 below
#            lame
#
# Binaries, PEAQ and odg.sh as bench/quality.sh takes them ($ZOLVAN_BIN_DIR,
# $PEAQ, $PEAQ_PLUGIN_DIR, $ODG_SH). Coded files go to out/limits/.
set -euo pipefail
export LC_ALL=C
root="$(cd "$(dirname "$0")/.." && pwd)"
usage() {
  echo "usage: bash bench/limits.sh [--rate KBPS] [--items LIST | --half NAME] [--corpus DIR] [--all]" >&2
  exit 2
}
rate=128
items=""
half=held-out
half_given=""
corpus="${ZOLVAN_CORPUS:-$root/out/corpus}"
all=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) [ $# -ge 2 ] || usage; rate="$2"; shift 2 ;;
    --items) [ $# -ge 2 ] || usage; items="$2"; shift 2 ;;
    --half) [ $# -ge 2 ] || usage; half_given="$2"; shift 2 ;;
    --corpus) [ $# -ge 2 ] || usage; corpus="$2"; shift 2 ;;
    --all) all=1; shift ;;
    *) usage ;;
  esac
done
[[ "$rate" =~ ^[1-9][0-9]*$ ]] && [ "$rate" -ge 16 ] && [ "$rate" -le 512 ] && [ $((rate % 2)) -eq 0 ] ||
  { echo "limits.sh: --rate takes an even number of kbit/s from 16 to 512, not '$rate'" >&2; exit 2; }
if [ -n "$half_given" ]; then
  [ -z "$items" ] || { echo "limits.sh: --items and --half exclude each other" >&2; exit 2; }
  half="$half_given"
elif [ -n "$items" ]; then
  half=""
fi
case "$half" in "" | held-out | tuning) ;; *) echo "limits.sh: --half is held-out or tuning, not '$half'" >&2; exit 2 ;; esac

bash "$root/scripts/install_deps.sh" sox lame python3-numpy
if [ ! -f "$corpus/READY" ]; then bash "$root/bench/corpus.sh" "$corpus"; fi
if [ -n "$half" ]; then items="$(awk -v h="$half" '$2 == h { printf "%s%s", s, $1; s = "," }' "$corpus/halves.txt")"; fi
for item in ${items//,/ }; do
  [ -f "$corpus/$item.wav" ] || { echo "limits.sh: no item '$item' in $corpus" >&2; exit 2; }
done

if [ -n "${ZOLVAN_BIN_DIR:-}" ]; then
  bin="$ZOLVAN_BIN_DIR"
else
  bash "$root/scripts/build_release.sh"
  bin="$root/build-release"
fi
if [ -z "${PEAQ:-}" ]; then
  paths="$(bash "$root/../shared/quality/build_peaq.sh" | tail -2)"
  PEAQ="$(sed -n 's/^PEAQ=//p' <<<"$paths")"
  PEAQ_PLUGIN_DIR="$(sed -n 's/^PEAQ_PLUGIN_DIR=//p' <<<"$paths")"
fi
export PEAQ PEAQ_PLUGIN_DIR
odg_sh="${ODG_SH:-$root/../shared/quality/odg.sh}"
py="$(command -v /usr/bin/python3 || command -v python3)"
map="$root/bench/error_map.py"
odg() { bash "$odg_sh" "$@" 2>/dev/null | tail -1; }

ranges=(0:1000 1000:4000 4000:10000 10000:100000)
echo "zolvan --tuned against lame -b at $rate kbit/s stereo, $((rate / 2)) mono (PEAQ ODG; swap: the tuned"
echo "decoding with that range in Hz taken from lame's; spread: SNR in dB of the loudest/quietest quarter)"
printf "%-22s %7s %7s %9s %9s %9s %9s %12s %12s\n" item tuned lame 0-1k 1k-4k 4k-10k 10k- "spread tuned" "spread lame"
for item in ${items//,/ }; do
  src="$corpus/$item.wav"
  w="$root/out/limits/$rate/$item"
  mkdir -p "$w"
  channels="$(soxi -c "$src")"
  kb=$rate
  [ "$channels" -eq 1 ] && kb=$((rate / 2))
  "$bin/zolvan" -q --tuned -b "$kb" "$src" "$w/tuned.zlv"
  "$bin/zolvandec" -q "$w/tuned.zlv" "$w/tuned.wav" 2>/dev/null
  lame --silent -b "$kb" "$src" "$w/lame.mp3"
  lame --silent --decode "$w/lame.mp3" "$w/lame.wav"
  # lame may lower the sample rate at low rates: back to the item's.
  if [ "$(soxi -r "$w/lame.wav")" != "$(soxi -r "$src")" ]; then
    sox "$w/lame.wav" -r "$(soxi -r "$src")" "$w/lame-item-rate.wav"
    mv "$w/lame-item-rate.wav" "$w/lame.wav"
  fi
  tuned="$(odg "$src" "$w/tuned.wav" 1024)"
  lame="$(odg "$src" "$w/lame.wav" 0)"
  if [ "$all" -eq 0 ] && awk -v t="$tuned" -v l="$lame" 'BEGIN { exit !(t >= l - 0.02) }'; then continue; fi
  swaps=()
  for r in "${ranges[@]}"; do
    "$py" "$map" swap "$w/swap.wav" "${r%:*}" "${r#*:}" "$w/tuned.wav:1024" "$w/lame.wav:0"
    swaps+=("$(odg "$src" "$w/swap.wav" 0)")
  done
  read -r s_tuned s_lame < <("$py" "$map" spread "$src" "$w/tuned.wav:1024" "$w/lame.wav:0" | tail -1)
  printf "%-22s %7s %7s %9s %9s %9s %9s %12s %12s\n" "$item" "$tuned" "$lame" "${swaps[@]}" "$s_tuned" "$s_lame"
done
