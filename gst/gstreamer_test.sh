#!/usr/bin/env bash
# The GStreamer plugin from the build tree, through GStreamer's own tools:
# gst-inspect lists its four features; gst-discoverer reports duration,
# channels and rate; decodebin decodes exactly what zolvandec --gapless
# writes (the delay-trimmed zolvandec output for a stream coded without
# --gapless); wavparse ! zolvanenc ! filesink writes exactly zolvan's
# stream for the matching options, and to a pipe keeps the unknown length
# that zolvandec reads; seeks are sample-exact (gst_seek_test); damaged
# streams give errors, never crashes; playbin and gst-play play to the end.
# Usage: gstreamer_test.sh <plugin dir> <zolvan> <zolvandec> <zolvan_demo> <gst_seek_test> <source dir>
# Exits 77 (skipped) when GStreamer's tools or base/good plugins are absent.
set -u
plugin_dir=$1 encoder=$2 decoder=$3 demo=$4 seek_test=$5 source_dir=$6

for tool in gst-launch-1.0 gst-inspect-1.0 gst-discoverer-1.0 gst-play-1.0 python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/test.sh installs GStreamer's tools)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The plugin from the build tree; a registry of the test's own.
export GST_PLUGIN_PATH=$plugin_dir
export GST_REGISTRY=$work/registry.bin
for element in wavparse wavenc audioconvert decodebin playbin fakesink fdsink; do
  if ! gst-inspect-1.0 "$element" >/dev/null 2>&1; then
    echo "SKIPPED: GStreamer element $element is missing (gstreamer1.0-plugins-base/-good)"
    exit 77
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

launch() {  # gst-launch-1.0 quietly, its messages in $work/launch.log
  timeout 120 gst-launch-1.0 -q "$@" >"$work/launch.log" 2>&1
}

# same_samples A B [frames to skip in B]: the WAVE files' channels, rates
# and samples are equal (B from the given frame on).
same_samples() {
  python3 - "$@" <<'PY'
import struct, sys

def wave(path):
    data = open(path, "rb").read()
    pos, fmt, body = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHI", data[pos + 8:pos + 16])
        elif cid == b"data":
            body = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    return fmt[1], fmt[2], body

a, b = wave(sys.argv[1]), wave(sys.argv[2])
skip = int(sys.argv[3]) if len(sys.argv) > 3 else 0
if a[:2] != b[:2]:
    sys.exit("channels/rate %s against %s" % (a[:2], b[:2]))
expected = b[2][skip * 2 * b[0]:]
if a[2] != expected:
    sys.exit("%d bytes of samples against %d, equal up to byte %d" % (len(a[2]), len(expected),
             next((i for i, (x, y) in enumerate(zip(a[2], expected)) if x != y), min(len(a[2]), len(expected)))))
PY
}

# ---- The plugin's features ----
inspect=$(gst-inspect-1.0 zolvan 2>&1)
for feature in "4 features" "zolvanparse" "zolvandec" "zolvanenc" "audio/x-zolvan: zlv"; do
  grep -q "$feature" <<<"$inspect" || fail "gst-inspect-1.0 zolvan lacks '$feature': $inspect"
done

# ---- Decoding: decodebin against zolvandec ----
# channels, rate, zolvan's options (a stream without --gapless is compared
# with zolvandec's output after its delay).
while read -r channels rate options; do
  name=$work/d-$channels-$rate
  "$demo" "$name.wav" 1.5 "$channels" "$rate" >/dev/null
  # shellcheck disable=SC2086
  "$encoder" -q $options "$name.wav" "$name.zlv" || { fail "zolvan $options"; continue; }
  launch filesrc location="$name.zlv" ! decodebin ! audioconvert ! wavenc ! filesink location="$name.gst.wav" ||
    { fail "decoding $channels channels at $rate Hz: $(cat "$work/launch.log")"; continue; }
  if [[ $options == *--gapless* ]]; then
    "$decoder" -q --gapless "$name.zlv" "$name.ref.wav"
    why=$(same_samples "$name.gst.wav" "$name.ref.wav" 2>&1) || fail "$channels channels, $rate Hz, $options: $why"
  else
    "$decoder" -q "$name.zlv" "$name.ref.wav" 2>/dev/null  # it notes the missing last block
    why=$(same_samples "$name.gst.wav" "$name.ref.wav" 1024 2>&1) || fail "$channels channels, $rate Hz: $why"
  fi
done <<'CASES'
1 32000 --gapless
2 44100 --gapless --tuned
3 48000
6 44100 --gapless
CASES

# gst-discoverer: the header's length, channels and rate.
disc=$(gst-discoverer-1.0 "$work/d-2-44100.zlv" 2>&1)
for line in "Duration: 0:00:01.500000000" "Channels: 2" "Sample rate: 44100" "Seekable: yes"; do
  grep -q "$line" <<<"$disc" || fail "gst-discoverer-1.0 lacks '$line': $disc"
done

# ---- Encoding: wavparse ! zolvanenc against zolvan ----
# input (channels rate, or "float"), zolvan's options, zolvanenc's properties.
"$demo" "$work/e-2.wav" 2 2 44100 >/dev/null
"$demo" "$work/e-6.wav" 1 6 48000 >/dev/null
launch filesrc location="$work/e-2.wav" ! wavparse ! audioconvert ! volume volume=0.77 ! \
  audio/x-raw,format=F32LE ! wavenc ! filesink location="$work/e-float.wav" || fail "making a float WAVE file"
while IFS='|' read -r input options properties; do
  # shellcheck disable=SC2086
  "$encoder" -q $options "$work/e-$input.wav" "$work/ref.zlv" || { fail "zolvan $options"; continue; }
  # shellcheck disable=SC2086
  launch filesrc location="$work/e-$input.wav" ! wavparse ! zolvanenc $properties ! filesink location="$work/gst.zlv" ||
    { fail "zolvanenc $properties: $(cat "$work/launch.log")"; continue; }
  cmp -s "$work/gst.zlv" "$work/ref.zlv" || fail "zolvanenc $properties on $input differs from zolvan $options"
done <<'CASES'
2|--gapless|
2||gapless=false
2|--tuned -b 96|tuned=true bitrate=96 gapless=false
6|--gapless -b 200|bitrate=200
float|--gapless|
CASES

# To a pipe: the header keeps the unknown length; zolvandec reads the rest.
"$encoder" -q --gapless "$work/e-2.wav" "$work/ref.zlv"
timeout 120 gst-launch-1.0 -q filesrc location="$work/e-2.wav" ! wavparse ! zolvanenc ! fdsink fd=1 2>"$work/launch.log" |
  cat >"$work/pipe.zlv"
if [ "$(od -An -tx1 -j9 -N4 "$work/pipe.zlv" | tr -d " \n")" != ffffffff ]; then
  fail "a stream written to a pipe does not say the length is unknown"
fi
cmp -s <(tail -c +14 "$work/pipe.zlv") <(tail -c +14 "$work/ref.zlv") || fail "the piped stream's blocks differ from zolvan's"
"$decoder" -q --gapless "$work/pipe.zlv" "$work/pipe.wav" 2>/dev/null || fail "zolvandec cannot read the piped stream"
# decodebin reads it as zolvandec does, also from a pipe (push mode).
cat "$work/pipe.zlv" | timeout 120 gst-launch-1.0 -q fdsrc fd=0 ! decodebin ! audioconvert ! wavenc ! \
  filesink location="$work/pipe.gst.wav" >"$work/launch.log" 2>&1 || fail "decoding from a pipe: $(cat "$work/launch.log")"
why=$(same_samples "$work/pipe.gst.wav" "$work/pipe.wav" 2>&1) || fail "decoding the piped stream from a pipe: $why"
"$decoder" -q --gapless "$work/ref.zlv" "$work/ref.wav"
# The unknown length decodes to the last whole block: the source, then what
# the coded padding of the last block gives.
why=$(python3 - "$work/pipe.wav" "$work/ref.wav" <<'PY' 2>&1
import sys
a, b = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
data_a, data_b = a[a.index(b"data") + 8:], b[b.index(b"data") + 8:]
if len(data_a) <= len(data_b) or not data_a.startswith(data_b):
    sys.exit("the piped stream does not decode to the source")
PY
) || fail "$why"

# ---- Seeking: 20 accurate seeks on a stream with noise bands ----
"$encoder" -q --gapless --tuned "$work/e-2.wav" "$work/seek.zlv"
"$seek_test" "$work/seek.zlv" || fail "gst_seek_test"

# ---- Players: to the end ----
launch playbin uri="file://$work/seek.zlv" audio-sink=fakesink || fail "playbin: $(cat "$work/launch.log")"
timeout 120 gst-play-1.0 --audiosink="fakesink sync=false" "$work/seek.zlv" </dev/null >"$work/play.log" 2>&1 ||
  fail "gst-play-1.0: $(cat "$work/play.log")"
grep -q "Reached end of play list" "$work/play.log" || fail "gst-play-1.0 did not play to the end"

# ---- Hostile input: the fuzz corpus and damaged streams ----
mkdir "$work/hostile"
cp "$source_dir"/fuzz/corpus/stream_fuzzer/* "$work/hostile/"
python3 - "$work/seek.zlv" "$work/hostile" <<'PY'
import random, sys
stream, out = open(sys.argv[1], "rb").read(), sys.argv[2]
def put(name, data):
    open("%s/%s" % (out, name), "wb").write(data)
for cut in (4, 13, 14, 200, len(stream) // 2):
    put("cut-%d" % cut, stream[:cut])
put("channels-9", stream[:4] + b"\x09" + stream[5:])
put("version-1", stream[:3] + b"\x01" + stream[4:])
put("rate-0", stream[:5] + b"\0\0\0\0" + stream[9:])
rng = random.Random(22)
for i in range(6):
    data = bytearray(stream)
    for _ in range(1 + i * 20):
        data[rng.randrange(13, len(data))] ^= 1 << rng.randrange(8)
    put("flipped-%d" % i, bytes(data))
PY
for f in "$work"/hostile/*; do
  timeout 60 gst-launch-1.0 filesrc location="$f" ! decodebin ! fakesink >"$work/launch.log" 2>&1
  status=$?
  if [ $status -gt 1 ]; then
    fail "$(basename "$f"): gst-launch-1.0 exited with $status"
  fi
  case $(basename "$f") in
    channels-9 | version-1 | rate-0 | cut-4)
      [ $status -eq 1 ] && grep -q "ERROR" "$work/launch.log" || fail "$(basename "$f"): no error on the bus" ;;
  esac
done

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "gstreamer_test: all passed"
