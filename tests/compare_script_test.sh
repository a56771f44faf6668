#!/usr/bin/env bash
# Runs scripts/compare.sh on short demo signals and checks its report: the
# files are all there, the six spectrograms (full range and 0 to 4 kHz) are
# distinct, well-formed PNG pictures of a plausible size, the decoded output is aligned, and every
# figure of the summary agrees with what is measured independently on the
# files it wrote (file sizes, and sox's own statistics of the input and of
# the difference).
# Usage: compare_script_test.sh <source-dir> <folder with the built programs>
set -euo pipefail
src="$1"
bin="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# near a b tolerance: |a - b| <= tolerance
near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= t) }'; }
# between x lo hi
between() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }
# The value after the colon of the summary line that starts with $2.
field() { sed -n "s/^$2 *: *//p" "$1" | head -n 1; }

# png_dimensions file: "width height" from the IHDR chunk.
png_dimensions() {
  local hex
  hex="$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')"
  echo "$((16#${hex:0:8})) $((16#${hex:8:8}))"
}

check_png() {  # file min_width min_height
  local file="$1" signature first_chunk trailer size width height
  if [ ! -f "$file" ]; then
    fail "$file is missing"
    return
  fi
  signature="$(od -An -tx1 -N8 "$file" | tr -d ' \n')"
  [ "$signature" = "89504e470d0a1a0a" ] || fail "$file has no PNG signature ($signature)"
  first_chunk="$(od -An -c -j12 -N4 "$file" | tr -d ' \n')"
  [ "$first_chunk" = "IHDR" ] || fail "$file does not start with an IHDR chunk"
  trailer="$(tail -c 12 "$file" | od -An -tx1 | tr -d ' \n')"
  [ "$trailer" = "0000000049454e44ae426082" ] || fail "$file does not end with an IEND chunk"
  size="$(stat -c %s "$file")"
  between "$size" 20000 1000000 || fail "$file holds $size bytes: too small for a spectrogram or far too big"
  read -r width height < <(png_dimensions "$file")
  between "$width" "$2" 4000 || fail "$file is $width pixels wide, expected at least $2"
  between "$height" "$3" 4000 || fail "$file is $height pixels high, expected at least $3"
}

# run_case label seconds channels rate: makes a demo signal, runs the
# command on it and checks what it wrote.
run_case() {
  local label="$1" seconds="$2" channels="$3" rate="$4"
  local input="$tmp/$label.wav" out="$tmp/$label-report" log="$tmp/$label.log"
  "$bin/zolvan_demo" "$input" "$seconds" "$channels" "$rate"
  if ! ZOLVAN_BIN_DIR="$bin" bash "$src/scripts/compare.sh" "$input" "$out" >"$log" 2>&1; then
    cat "$log"
    fail "$label: compare.sh failed"
    return 0
  fi
  local f missing=0
  for f in stream.zlv decoded.wav aligned.wav difference.wav summary.txt; do
    [ -s "$out/$f" ] || { fail "$label: $f is missing or empty"; missing=1; }
  done
  [ "$missing" -eq 0 ] || return 0

  # Lengths: the input, the decoder's whole blocks, and the aligned part.
  local frames blocks compared stream_bytes summary="$out/summary.txt"
  frames="$(soxi -s "$input")"
  blocks=$(((frames + 1023) / 1024))
  compared=$(((blocks - 1) * 1024))
  [ "$compared" -le "$frames" ] || compared="$frames"
  [ "$(soxi -s "$out/decoded.wav")" -eq $((blocks * 1024)) ] || fail "$label: decoded.wav is not $blocks blocks long"
  [ "$(soxi -s "$out/aligned.wav")" -eq "$compared" ] || fail "$label: aligned.wav does not hold $compared frames"
  [ "$(soxi -s "$out/difference.wav")" -eq "$compared" ] || fail "$label: difference.wav does not hold $compared frames"
  [ "$(soxi -c "$out/difference.wav")" -eq "$channels" ] || fail "$label: difference.wav has the wrong channel count"
  grep -q "^Compared frames : $compared of $frames per channel" "$summary" || fail "$label: summary names the wrong frame counts"

  # The figures of the summary.
  stream_bytes="$(stat -c %s "$out/stream.zlv")"
  grep -q "^Duration *: $(printf '%.3f' "$seconds") s, $channels channels, $rate Hz$" "$summary" ||
    fail "$label: duration line is '$(grep '^Duration' "$summary")'"
  [ "$(field "$summary" "Stream size")" = "$stream_bytes bytes" ] || fail "$label: stream size is not $stream_bytes bytes"
  local kbps bits
  kbps="$(awk -v b="$stream_bytes" -v s="$seconds" 'BEGIN { printf "%.1f kbit/s", b * 8 / s / 1000 }')"
  [ "$(field "$summary" "Bit rate")" = "$kbps" ] || fail "$label: bit rate is not $kbps"
  bits="$(awk -v b="$stream_bytes" -v n="$blocks" -v c="$channels" 'BEGIN { printf "%.1f", (b - 13) * 8 / n / c }')"
  [ "$(field "$summary" "Bits per channel per block")" = "$bits" ] || fail "$label: bits per channel per block is not $bits"
  # A plausible payload: more than the record lengths, less than 16-bit PCM.
  between "$bits" 100 16384 || fail "$label: $bits bits per channel per block is implausible"

  # Signal-to-noise ratio per channel against sox's RMS levels of the
  # input (over the compared frames) and of the difference.
  sox "$input" -n trim 0s "${compared}s" stats 2>"$tmp/input.stats"
  sox "$out/difference.wav" -n stats 2>"$tmp/difference.stats"
  local c snr signal_db noise_db column
  for ((c = 0; c < channels; c++)); do
    snr="$(field "$summary" "SNR channel $c" | sed 's/ dB$//')"
    if [ -z "$snr" ]; then
      fail "$label: no SNR for channel $c"
      continue
    fi
    # sox stats: one column for mono; Overall then one per channel otherwise.
    column=$((channels == 1 ? 0 : c + 1))
    signal_db="$(awk -v k="$column" '/^RMS lev dB/ { print $(4 + k) }' "$tmp/input.stats")"
    noise_db="$(awk -v k="$column" '/^RMS lev dB/ { print $(4 + k) }' "$tmp/difference.stats")"
    near "$snr" "$(awk -v s="$signal_db" -v n="$noise_db" 'BEGIN { print s - n }')" 0.05 ||
      fail "$label: channel $c SNR $snr dB, but sox measures $signal_db - ($noise_db) dB"
    between "$snr" 10 80 || fail "$label: channel $c SNR $snr dB is implausible for this codec"
  done
  grep -q "^SNR channel $channels " "$summary" && fail "$label: SNR for a channel that does not exist"
  local overall rms peak rms_sox peak_sox
  overall="$(field "$summary" "SNR overall" | sed 's/ dB$//')"
  between "$overall" 10 80 || fail "$label: overall SNR '$overall' is implausible"
  rms="$(field "$summary" "RMS difference")"
  peak="$(field "$summary" "Peak difference")"
  rms_sox="$(awk '/^RMS lev dB/ { printf "%.4f", 32768 * 10 ^ ($4 / 20) }' "$tmp/difference.stats")"
  peak_sox="$(awk '/^Min level/ { lo = -$3 } /^Max level/ { hi = $3 } END { printf "%.1f", 32768 * (lo > hi ? lo : hi) }' \
    "$tmp/difference.stats")"
  near "$rms" "$rms_sox" "$(awk -v r="$rms_sox" 'BEGIN { print 0.005 * r + 0.01 }')" ||
    fail "$label: RMS difference $rms, but sox measures $rms_sox"
  near "$peak" "$peak_sox" 1.5 || fail "$label: peak difference $peak, but sox measures $peak_sox"
  between "$rms" 0.5 "$peak" || fail "$label: RMS difference $rms is not between 0.5 and the peak $peak"

  # The pictures: one row band per channel (257 rows for stereo, 513 for
  # mono, plus axes), at least 800 columns of plot, all six different; the
  # low-range ones say their range in the title.
  local rows=$((channels == 1 ? 513 : 2 * 257)) picture suffix
  for suffix in "" -low; do
    for picture in input decoded difference; do
      check_png "$out/$picture$suffix.png" 800 "$rows"
    done
    cmp -s "$out/input$suffix.png" "$out/decoded$suffix.png" &&
      fail "$label: input$suffix.png and decoded$suffix.png are the same picture"
    cmp -s "$out/decoded$suffix.png" "$out/difference$suffix.png" &&
      fail "$label: decoded$suffix.png and difference$suffix.png are the same picture"
  done
  for picture in input decoded difference; do
    cmp -s "$out/$picture.png" "$out/$picture-low.png" && fail "$label: $picture-low.png is $picture.png again"
  done
  grep -q "input-low.png decoded-low.png difference-low.png (0 to 4 kHz)" "$log" ||
    fail "$label: compare.sh does not list the low-range pictures"
  echo "$label: $(grep -c . "$summary") summary lines checked; $(field "$summary" "SNR overall") overall"
}

run_case stereo 4 2 44100
run_case mono 2 1 22050

# An input too short to come out of the decoder at all is refused.
"$bin/zolvan_demo" "$tmp/tiny.wav" 0.01 2 44100
if ZOLVAN_BIN_DIR="$bin" bash "$src/scripts/compare.sh" "$tmp/tiny.wav" "$tmp/tiny-report" >"$tmp/tiny.log" 2>&1; then
  fail "compare.sh accepted an input shorter than one block"
fi
grep -q "too short to compare" "$tmp/tiny.log" || fail "compare.sh did not say why it refused the short input"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "compare.sh: all checks passed"
