#!/usr/bin/env bash
# Inputs and outputs past 32 bits, without 8 GiB files: a generated WAVE of
# 2^32 + 4096 samples of silence piped into zolvan (the header must say
# "unknown", the statistics give the true figures), its stream decoded with
# --gapless into a pipe (every sample comes out: no sample limit), and a
# stream of repeated records decoded into a file past 4 GiB, which sox,
# ffmpeg and soundfile must read in full. Takes minutes: runs only with
# CI=true (or ZOLVAN_LONG_TESTS=1), else reports itself skipped (77).
#
#   bash tests/long_test.sh <zolvan> <zolvandec>
set -euo pipefail
if [ "${CI:-}" != "true" ] && [ "${ZOLVAN_LONG_TESTS:-}" != "1" ]; then
  echo "long test: skipped (set CI=true or ZOLVAN_LONG_TESTS=1)"
  exit 77
fi
zolvan="$1"
zolvandec="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
start=$SECONDS

# A 16-bit stereo 44.1 kHz WAVE header with both sizes unknown, as
# streaming writers leave them.
wave_header_unknown() {
  printf 'RIFF\377\377\377\377WAVEfmt \020\000\000\000\001\000\002\000\104\254\000\000\020\261\002\000\004\000\020\000data\377\377\377\377'
}

# 1. 2^31 + 2048 frames (2^32 + 4096 samples) from a pipe into a file.
frames=$(( (1 << 31) + 2048 ))
{ wave_header_unknown; head -c $(( 4 * frames )) /dev/zero; } | "$zolvan" --gapless - big.zlv > enc.out 2> enc.err ||
  fail "zolvan: status $? $(cat enc.err)"
count=$(od -An -tu4 -j9 -N4 big.zlv | tr -d ' ')
[ "$count" = 4294967295 ] || fail "header count $count, not unknown (4294967295)"
grep -q "held $(( 2 * frames )) samples, more than a stream header can count" enc.err || fail "no note: $(cat enc.err)"
grep -q "^Input size: $(( 4 * frames )) " enc.out || fail "statistics: $(tail -1 enc.out)"
grep -q "^Samples     : unknown$" enc.out || fail "description: $(cat enc.out)"
echo "encoded $(( 2 * frames )) samples in $(( SECONDS - start )) s"

# 2. Decoded with --gapless into a pipe: exactly the input, past 2^32 samples.
bytes=$("$zolvandec" -q --gapless big.zlv - | wc -c)
[ "$bytes" = $(( 44 + 4 * frames )) ] || fail "decoded $bytes bytes, not $(( 44 + 4 * frames ))"
echo "decoded to a pipe in $(( SECONDS - start )) s"

# 3. 1,050,000 blocks (4.3 GB of samples) into a file: RF64, read in full by
# all three readers. It needs that much room on the disk; where there is
# less, the test ends here, reported as skipped.
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $(( 6 * 1024 * 1024 )) ]; then
  echo "long test: the file past 4 GiB skipped, only $(( free_kib / 1024 )) MiB free in $dir"
  exit 77
fi
# The stream repeats the record of a one-block stream of a tone; the
# decoder reads it as any other.
blocks=1050000
sox -q -n -r 44100 -c 2 -b 16 short.wav synth 1024s sine 440
"$zolvan" -q short.wav short.zlv
python3 -c '
import sys
stream = open(sys.argv[1], "rb").read()
record = stream[13:15 + int.from_bytes(stream[13:15], "little")]
blocks = int(sys.argv[2])
out = sys.stdout.buffer
out.write(stream[:13])
for _ in range(blocks // 1000):
    out.write(record * 1000)
out.write(record * (blocks % 1000))
' short.zlv "$blocks" > four.zlv
"$zolvandec" -q four.zlv four.wav || fail "zolvandec into a file: status $?"
expect=$(( blocks * 1024 ))
[ "$(head -c 4 four.wav)" = RF64 ] || fail "four.wav is not RF64"
sox_frames=$(soxi -s four.wav)
ffmpeg_frames=$(ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of default=nw=1:nk=1 four.wav)
# soundfile also reads the last block, past 4 GiB.
python_frames=$(/usr/bin/python3 -c '
import sys, soundfile
with soundfile.SoundFile(sys.argv[1]) as f:
    f.seek(f.frames - 1024)
    print(f.frames if len(f.read(2048)) == 1024 else -1)
' four.wav)
for reader in sox:$sox_frames ffmpeg:$ffmpeg_frames soundfile:$python_frames; do
  [ "${reader#*:}" = "$expect" ] || fail "${reader%%:*} reads ${reader#*:} frames, not $expect"
done
# The last samples are where they belong: the file's end is the end of the data.
[ "$(stat -c %s four.wav)" = $(( 80 + 4 * expect )) ] || fail "four.wav holds $(stat -c %s four.wav) bytes"
echo "long test: passed in $(( SECONDS - start )) s"
