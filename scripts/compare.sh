#!/usr/bin/env bash
# Shows what the codec did to a WAVE file: encodes and decodes it, removes
# the decoder's delay of one block (1024 samples per channel) and writes,
# into the output folder:
#   stream.zlv      the encoded stream
#   decoded.wav     the decoder's output as it comes out (delay included)
#   aligned.wav     the decoded output without the delay, cut to the input
#                   frames it reproduces
#   difference.wav  aligned.wav minus the input over the same frames
#   summary.txt     duration, channels, stream size, bit rate, bits per
#                   channel per block, signal-to-noise ratio per channel,
#                   peak and RMS difference
#   input.png, decoded.png, difference.png
#                   spectrograms of the input, the aligned output and the
#                   difference, on the same time axis and the same scale
#                   (0 to -100 dBFS), up to half the sample rate
#   input-low.png, decoded-low.png, difference-low.png
#                   the same three from 0 to 4 kHz (resampled to 8 kHz),
#                   where the full-range pictures leave the tones and their
#                   coding noise a thin strip; same time axis and scale
#
# Usage: scripts/compare.sh [input.wav [out-dir]]
# Without an input it uses the first three seconds of the stereo demo
# signal (written to out/demo-3s.wav). The default out-dir is
# out/compare-<input name without .wav>.
# Builds the programs in build-release/ (scripts/build_release.sh) unless
# ZOLVAN_BIN_DIR names a folder that already holds zolvan, zolvandec,
# zolvan_compare and zolvan_demo. Installs sox when it is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
block=1024

if [ -n "${ZOLVAN_BIN_DIR:-}" ]; then
  bin="$ZOLVAN_BIN_DIR"
else
  bash "$root/scripts/build_release.sh"
  bin="$root/build-release"
fi
command -v sox >/dev/null 2>&1 || bash "$root/scripts/install_deps.sh" sox

if [ $# -ge 1 ]; then
  input="$1"
else
  mkdir -p "$root/out"
  input="$root/out/demo-3s.wav"
  "$bin/zolvan_demo" "$input" 3 2 44100
  echo "Demo signal written to $input"
fi
if [ ! -f "$input" ]; then
  echo "compare.sh: no such file: $input" >&2
  exit 1
fi
name="$(basename "$input")"
out="${2:-$root/out/compare-${name%.[wW][aA][vV]}}"
mkdir -p "$out"

stream="$out/stream.zlv"
decoded="$out/decoded.wav"
aligned="$out/aligned.wav"
difference="$out/difference.wav"
summary="$out/summary.txt"
reference="$(mktemp "$out/.reference.XXXXXX.wav")"
trap 'rm -f "$reference"' EXIT

"$bin/zolvan" "$input" "$stream"
echo
"$bin/zolvandec" "$stream" "$decoded"
echo
echo

# The decoded output starts one block late and ends with the reproduction of
# the input's next-to-last block: output frame n + 1024 reproduces input
# frame n, for n below the smaller of the two lengths.
input_frames="$(soxi -s "$input")"
decoded_frames="$(soxi -s "$decoded")"
channels="$(soxi -c "$input")"
rate="$(soxi -r "$input")"
frames=$((decoded_frames - block))
[ "$input_frames" -lt "$frames" ] && frames="$input_frames"
if [ "$frames" -le 0 ]; then
  echo "compare.sh: $name is too short to compare (the decoder reproduces nothing before the last block)" >&2
  exit 1
fi

# -D: no dither, so that the files hold exactly the codec's samples.
sox -D "$decoded" "$aligned" trim "${block}s" "${frames}s"
sox -D "$input" -t wavpcm "$reference" trim 0s "${frames}s"
sox -D -m -v 1 "$aligned" -v -1 "$reference" -t wavpcm "$difference"

{
  echo "Input           : $input"
  echo "Compared frames : $frames of $input_frames per channel (after removing the delay of $block)"
  "$bin/zolvan_compare" "$input" "$stream" "$decoded"
} >"$summary"

# One picture height for every channel count (sox stacks the channels);
# heights of 2^n + 1 rows per channel are fastest.
case "$channels" in
  1) rows=513 ;;
  2) rows=257 ;;
  3 | 4) rows=129 ;;
  *) rows=65 ;;
esac
snr="$(sed -n 's/^SNR overall *: //p' "$summary")"
rate_line="$(sed -n 's/^Bit rate *: //p' "$summary")"
spectrogram() {  # file picture title comment [effects before the analysis]
  local file="$1" picture="$2" title="$3" comment="$4"
  shift 4
  sox "$file" -n "$@" spectrogram -x 800 -y "$rows" -z 100 -t "$title" -c "$comment" -o "$picture"
}
# The low range: resampled to twice its top, analysed on the same scale.
low_top=4000
low="0 to $((low_top / 1000)) kHz"
for range in full low; do
  suffix="" effects=() span=""
  if [ "$range" = low ]; then
    suffix="-low" effects=(rate -v "$((2 * low_top))") span=", $low"
  fi
  spectrogram "$reference" "$out/input$suffix.png" "Input$span: $name" "${channels} ch, ${rate} Hz" "${effects[@]}"
  spectrogram "$aligned" "$out/decoded$suffix.png" \
    "Decoded, aligned (delay of $block samples removed)$span: $name" "Zolvan at ${rate_line:-?}" "${effects[@]}"
  spectrogram "$difference" "$out/difference$suffix.png" "Difference (decoded - input)$span: $name" \
    "SNR ${snr:-?} overall" "${effects[@]}"
done

cat "$summary"
echo
echo "Written to $out:"
echo "  stream.zlv decoded.wav aligned.wav difference.wav summary.txt"
echo "  input.png decoded.png difference.png"
echo "  input-low.png decoded-low.png difference-low.png ($low)"
