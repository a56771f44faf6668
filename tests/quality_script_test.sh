#!/usr/bin/env bash
# Checks the parts of bench/quality.sh that decide its figures without running
# PEAQ: refused arguments stop it (and bench/limits.sh) before it installs or
# builds anything, the decoder delay read from clicks is the true shift (a
# wrong one would grade misaligned audio), and the table's medians, rate
# marks and lame counts follow from given results, for the whole corpus and
# per half, at the default rate and another; the rate-quality curve's
# medians come from each rate's own table. Also that bench/error_map.py's
# swap aligns the two decodings and takes the asked range, and only it, from
# the other, and that its spread tells an error that follows the signal's
# envelope from one held level.
# Usage: quality_script_test.sh <source-dir>
set -euo pipefail
src="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
report="$src/bench/quality_report.py"
# Debian's interpreter when there is one: a version manager's shim in front of
# python3 costs about a second a call.
py="$(command -v /usr/bin/python3 || command -v python3)"

# 1. Refused arguments: exit status 2 and the reason, before any work.
while IFS='|' read -r args reason; do
  status=0
  # shellcheck disable=SC2086
  bash "$src/bench/quality.sh" $args >"$tmp/out" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "quality.sh $args: exit $status, expected 2"
  grep -q -- "$reason" "$tmp/out" || fail "quality.sh $args: no '$reason' in: $(head -c 300 "$tmp/out")"
  grep -q "Installing" "$tmp/out" && fail "quality.sh $args: installed packages before refusing"
done <<'EOF'
--codecs zolvan,mp2|unknown codec 'mp2'
--codecs|--codecs needs a value
--jobs 0|--jobs needs a positive number
--jobs x2|--jobs needs a positive number
--corpus|--corpus needs a value
--fast|unknown argument: --fast
--half middle|--half is held-out or tuning
--half tuning --items a|--items and --half exclude each other
--rates 64,,128|--rates has an empty entry
--rates 64,|--rates has an empty entry
--rates 64,97|an even number of kbit/s from 16 to 512, not '97'
--rates 064|an even number of kbit/s from 16 to 512, not '064'
--rates 8|an even number of kbit/s from 16 to 512, not '8'
--rate 1024|an even number of kbit/s from 16 to 512, not '1024'
--rates 64,128,64|--rates names a rate twice
--rate 96 --rates 64,128|--rate and --rates exclude each other
EOF

# bench/limits.sh refuses the same way.
while IFS='|' read -r args reason; do
  status=0
  # shellcheck disable=SC2086
  bash "$src/bench/limits.sh" $args >"$tmp/out" 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "limits.sh $args: exit $status, expected 2"
  grep -q -- "$reason" "$tmp/out" || fail "limits.sh $args: no '$reason' in: $(head -c 300 "$tmp/out")"
done <<'EOF'
--rate 97|an even number of kbit/s from 16 to 512, not '97'
--rate 8|an even number of kbit/s from 16 to 512, not '8'
--rate|usage:
--half middle|--half is held-out or tuning
--half tuning --items a|--items and --half exclude each other
--fast|usage:
EOF

# 2. Delay from clicks: the probe shifted by a known amount, mono and stereo,
#    at 44.1 and 32 kHz (a negative one: a decoder that cuts too much).
shift_wav() {  # shift_wav IN OUT SAMPLES [MOVE_SECOND_CLICK]
  "$py" - "$@" <<'EOF'
import sys, wave
src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
move = int(sys.argv[4]) if len(sys.argv) > 4 else 0
with wave.open(src, "rb") as w:
    p, data = w.getparams(), bytearray(w.readframes(w.getnframes()))
frame = p.nchannels * 2
if move:  # move the second click (at 2 s) by MOVE samples
    at = 2 * p.framerate * frame
    click = data[at:at + frame]
    data[at:at + frame] = bytes(frame)
    data[at + move * frame:at + (move + 1) * frame] = click
with wave.open(dst, "wb") as w:
    w.setparams(p)
    w.writeframes(bytes(n * frame) + bytes(data) if n >= 0 else bytes(data[-n * frame:]))
EOF
}
for format in 1@44100 2@44100 1@32000; do
  ch=${format%@*}
  "$py" "$report" clicks "$tmp/c$ch.wav" "$ch" "${format#*@}"
  for shift in 0 1 1024 2112 -5; do
    shift_wav "$tmp/c$ch.wav" "$tmp/s.wav" "$shift"
    got="$("$py" "$report" delay "$tmp/s.wav")"
    [ "$got" = "$shift" ] || fail "delay of a $format probe shifted by $shift: got $got"
  done
  shift_wav "$tmp/c$ch.wav" "$tmp/s.wav" 1024 7
  "$py" "$report" delay "$tmp/s.wav" >/dev/null 2>&1 &&
    fail "delay: clicks 7 samples apart from each other were accepted ($format)"
done

# 3. The table from given results.
cat >"$tmp/results" <<'EOF'
a 2 zolvan 127.0 -0.50 0.2 1024
a 2 lame 128.5 -0.30 1.0 0
b 2 zolvan 120.0 -0.10 0.2 1024
b 2 lame 128.5 -0.20 1.0 0
c 2 zolvan 130.0 -1.00 0.2 1024
c 2 lame 128.5 -0.40 1.0 0
m 1 zolvan 70.0 -0.60 0.2 1024
m 1 lame 64.3 -0.90 0.6 0
a 2 tuned 0 unavailable
b 2 tuned 0 unavailable
c 2 tuned 0 unavailable
m 1 tuned 0 unavailable
EOF
"$py" "$report" report "$tmp/results" "$tmp" zolvan,tuned,lame "$tmp/chart.dat" 128 >"$tmp/table"
row() { tr -s ' ' <"$tmp/table" | grep "^$1 " | head -1; }
expect_row() {  # expect_row LABEL TEXT
  [ "$(row "$1")" = "$2" ] || fail "table row '$1': got '$(row "$1")', expected '$2'"
}
# b's 120 kbit/s and m's 70 are more than 3% off 128 and 64; c's 130 is not.
expect_row b "b 2 -0.10 120.0* n/a n/a -0.20 128.5 "
expect_row c "c 2 -1.00 130.0 n/a n/a -0.40 128.5 "
expect_row m "m 1 -0.60 70.0* n/a n/a -0.90 64.3 "
expect_row "median stereo" "median stereo -0.50 127.0 n/a n/a -0.30 128.5 "
expect_row "median mono" "median mono -0.60 70.0 n/a n/a -0.90 64.3 "
expect_row "median all" "median all -0.55 n/a n/a n/a -0.35 n/a "
expect_row "items >= lame" "items >= lame 2/4 n/a 4/4"
grep -q "^tuned: unavailable" "$tmp/table" || fail "no line saying that tuned is unavailable"
[ "$(wc -l <"$tmp/quality.csv")" -eq 9 ] || fail "quality.csv: $(wc -l <"$tmp/quality.csv") lines, expected 1 + 8"
[ "$(head -1 "$tmp/chart.dat")" = "item zolvan lame" ] ||
  fail "chart data shows codecs '$(head -1 "$tmp/chart.dat")', expected zolvan and lame only"

# The same results split into halves: each half's medians and lame counts
# from its own items only.
printf 'a held-out\nb held-out\nc tuning\nm tuning\n' >"$tmp/halves"
"$py" "$report" report "$tmp/results" "$tmp" zolvan,tuned,lame "$tmp/chart.dat" 128 "$tmp/halves" >"$tmp/table"
expect_row a "a 2 held-out -0.50 127.0 n/a n/a -0.30 128.5 "
expect_row "held-out: median stereo" "held-out: median stereo -0.30 123.5 n/a n/a -0.25 128.5 "
expect_row "held-out: items >= lame" "held-out: items >= lame 1/2 n/a 2/2"
expect_row "tuning: median stereo" "tuning: median stereo -1.00 130.0 n/a n/a -0.40 128.5 "
expect_row "tuning: median mono" "tuning: median mono -0.60 70.0 n/a n/a -0.90 64.3 "
expect_row "tuning: items >= lame" "tuning: items >= lame 1/2 n/a 2/2"

# At 64 kbit/s the targets are 64 and 32: b's 120 and m's 70 are now far off,
# and a rate of 63 is within 3 % of 64.
sed 's/ 127.0 / 63.0 /' "$tmp/results" >"$tmp/results64"
"$py" "$report" report "$tmp/results64" "$tmp" zolvan,lame "$tmp/chart.dat" 64 >"$tmp/table"
expect_row a "a 2 -0.50 63.0 -0.30 128.5*"
expect_row m "m 1 -0.60 70.0* -0.90 64.3*"
grep -q "target of 64 kbit/s (stereo) or 32 kbit/s (mono)" "$tmp/table" || fail "the 64 kbit/s table names another target"

# The curve: per rate, the medians of that rate's items, stereo and mono
# apart; a codec missing at one rate has no point there.
for r in 64 128; do
  mkdir -p "$tmp/curve/rate-$r"
  { echo "item,channels,codec,kbps,odg,encode_seconds,delay_samples"
    if [ "$r" = 64 ]; then
      printf 'a,2,tuned,60.00,-1.000,0,0\nb,2,tuned,66.00,-0.600,0,0\nc,2,tuned,70.00,-0.100,0,0\nm,1,tuned,31.00,-2.000,0,0\n'
    else
      printf 'a,2,tuned,120.00,-0.300,0,0\nb,2,tuned,130.00,-0.100,0,0\nm,1,tuned,64.00,-0.500,0,0\na,2,lame,128.00,-0.200,0,0\n'
    fi
  } >"$tmp/curve/rate-$r/quality.csv"
done
"$py" "$report" curve "$tmp/curve" tuned,lame "$tmp/curve.dat" 64 128 >"$tmp/table"
expect_row "tuned 64" "tuned 64 66.0 -0.60 3 31.0 -2.00 1"
expect_row "tuned 128" "tuned 128 125.0 -0.20 2 64.0 -0.50 1"
expect_row "lame 64" "lame 64 n/a n/a "
expect_row "lame 128" "lame 128 128.0 -0.20 1 n/a "
grep -qx "tuned,64,2,66.00,-0.600,3" "$tmp/curve/curve.csv" || fail "curve.csv lacks tuned's stereo point at 64"
grep -qx "tuned,32,1,31.00,-2.000,1" "$tmp/curve/curve.csv" || fail "curve.csv lacks tuned's mono point at 32"

# The 16-bit WAVE writer of the two checks below.
cat >"$tmp/wave16.py" <<'EOF'
import wave
import numpy as np
def write(path, x, rate):
    x = np.asarray(x).reshape(len(x), -1)
    with wave.open(path, "wb") as w:
        w.setnchannels(x.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.round(x).astype("<i2").tobytes())
EOF

# 4. error_map.py swap: tones at 500 Hz and 3 kHz, one decoding 1024 samples
#    late, the other with other levels; nothing, everything and the range
#    above 1 kHz taken from the other.
"$py" - "$src/bench/error_map.py" "$tmp" <<'EOF' || fail "error_map.py swap (above)"
import subprocess, sys, wave
import numpy as np
tool, tmp = sys.argv[1], sys.argv[2]
sys.path.insert(0, tmp)
from wave16 import write
rate, n = 44100, 44100
t = np.arange(n) / rate
def tones(a, b):
    x = a * np.sin(2 * np.pi * 500 * t) + b * np.sin(2 * np.pi * 3000 * t)
    return np.stack([x, -x], axis=1)
def read(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2).astype(float)
dec, other = tones(1000, 1000), tones(2000, 3000)
write(f"{tmp}/dec.wav", np.concatenate([np.full((1024, 2), 7.0), dec]), rate)
write(f"{tmp}/other.wav", other, rate)
bad = []
for low, high, want in [(0, 0, dec), (0, 1e9, other), (1000, 1e9, tones(1000, 3000))]:
    subprocess.run([sys.executable, tool, "swap", f"{tmp}/out.wav", str(low), str(high),
                    f"{tmp}/dec.wav:1024", f"{tmp}/other.wav:0"], check=True)
    got = read(f"{tmp}/out.wav")
    off = np.max(np.abs(got - np.round(want))) if got.shape == want.shape else float("inf")
    if off > 1:
        bad.append(f"{low}..{high} Hz: off by {off}")
if bad:
    sys.exit("error_map.py swap: " + "; ".join(bad))
EOF

# 5. error_map.py spread: a tone that is loud for half a second and 40 dB
#    quieter for the next, decoded once with an error 30 dB below the signal
#    throughout and once with the loud part's error held level (the quiet
#    part's SNR then 40 dB lower), that one 1024 samples late.
"$py" - "$src/bench/error_map.py" "$tmp" <<'EOF' || fail "error_map.py spread"
import subprocess, sys
import numpy as np
tool, tmp = sys.argv[1], sys.argv[2]
sys.path.insert(0, tmp)
from wave16 import write
rate, n = 44100, 4 * 44100
t = np.arange(n) / rate
level = np.where((t % 1.0) < 0.5, 10000.0, 100.0)
ref = level * np.sin(2 * np.pi * 440 * t)
noise = np.random.default_rng(7).standard_normal(n)
follows = ref + noise * level / np.sqrt(2) * 10 ** (-30 / 20)
held = ref + noise * 10000.0 / np.sqrt(2) * 10 ** (-30 / 20)
write(f"{tmp}/ref.wav", ref, rate)
write(f"{tmp}/follows.wav", follows, rate)
write(f"{tmp}/held.wav", np.concatenate([np.zeros(1024), held]), rate)
out = subprocess.run([sys.executable, tool, "spread", f"{tmp}/ref.wav", f"{tmp}/follows.wav:0",
                      f"{tmp}/held.wav:1024"], check=True, capture_output=True, text=True).stdout
cells = [[float(v) for v in c.split("/")] for c in out.splitlines()[1].split()]
want = [[30.0, 30.0], [30.0, -10.0]]
if len(cells) != 2 or any(abs(g - w) > 1.0 for gc, wc in zip(cells, want) for g, w in zip(gc, wc)):
    sys.exit(f"error_map.py spread: got {cells}, want {want} within 1 dB")
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "quality script: all checks passed"
