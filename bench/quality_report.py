#!/usr/bin/env python3
"""Helpers of bench/quality.sh that need more than shell arithmetic.

    quality_report.py clicks OUT.wav CHANNELS [RATE]
                                                a 3 s 16-bit file (44.1 kHz unless
                                                RATE) with one-sample clicks at
                                                1 s and 2 s
    quality_report.py delay DECODED.wav         prints the decoder's delay in
                                                samples, measured at those clicks
                                                (the file at the probe's rate)
    quality_report.py report RESULTS OUTDIR CODECS CHART_DATA RATE [HALVES]
                                                table on stdout, OUTDIR/quality.csv,
                                                and CHART_DATA for gnuplot; RATE
                                                is the stereo target in kbit/s
                                                (mono: half); with HALVES (lines
                                                "item half", from bench/corpus.sh)
                                                the medians and counts per half
    quality_report.py curve OUTDIR CODECS CURVE_DATA RATE...
                                                the rate-quality curve from
                                                OUTDIR/rate-RATE/quality.csv:
                                                table on stdout, OUTDIR/curve.csv,
                                                and CURVE_DATA for gnuplot (one
                                                block per codec)
RESULTS holds one line per coded item: item channels codec kbps odg
encode_seconds delay (fields separated by blanks; a failed item has "fail" as
its ODG and the reason after it, a codec that the program lacks "unavailable").
"""
import math
import os
import statistics
import struct
import sys
import wave



def write_clicks(path, channels, rate=44100):
    n = 3 * rate
    frames = bytearray(n * channels * 2)
    for pos in (rate, 2 * rate):
        for c in range(channels):
            struct.pack_into("<h", frames, (pos * channels + c) * 2, 16384)
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def measure_delay(path):
    """Offset of the loudest sample near each click; both clicks must agree."""
    with wave.open(path, "rb") as w:
        ch, width, rate, n = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        data = w.readframes(n)
    if width != 2:
        raise SystemExit(f"delay: {path}: expected 16-bit samples, got {8 * width}-bit")
    samples = struct.unpack(f"<{len(data) // 2}h", data)
    first = samples[0::ch]  # channel 1 is enough: every channel has the clicks
    delays = []
    half = rate // 2
    for pos in (rate, 2 * rate):
        lo, hi = pos - 2048, min(len(first), pos + half)
        if hi <= lo:
            raise SystemExit(f"delay: {path}: decoded output too short ({len(first)} samples)")
        window = [abs(v) for v in first[lo:hi]]
        delays.append(lo + window.index(max(window)) - pos)
    if delays[0] != delays[1]:
        raise SystemExit(f"delay: {path}: the two clicks disagree ({delays[0]} and {delays[1]} samples)")
    print(delays[0])


def fmt(v, form):
    return "n/a" if v is None or (isinstance(v, float) and math.isnan(v)) else format(v, form)


def read_halves(path):
    halves = {}
    if path:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    halves[parts[0]] = parts[1]
    return halves


def report(results, outdir, codecs, chart_data, rate, halves_path=None):
    halves = read_halves(halves_path)
    rows = {}
    failures = []
    unavailable = set()
    with open(results) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5:
                continue
            item, ch, codec, kbps, odg = parts[:5]
            row = rows.setdefault(item, {"ch": int(ch)})
            if odg == "unavailable":
                unavailable.add(codec)
            elif odg == "fail":
                failures.append(f"{item} {codec}: {' '.join(parts[5:])}")
            else:
                row[codec] = (float(kbps), float(odg), float(parts[5]), int(parts[6]))
    items = sorted(rows)

    def cell(kbps, odg, target=None):
        # '*': the rate is more than 3% off the target (RATE stereo, half of it mono).
        mark = "*" if target and kbps is not None and abs(kbps / target - 1) > 0.03 else " "
        return f"  {fmt(odg, '6.2f'):>6} {fmt(kbps, '6.1f'):>6}{mark}"

    # Items of the held-out half first when the halves are known.
    order = {"held-out": 0, "tuning": 1}
    items.sort(key=lambda i: (order.get(halves.get(i), 2), i))
    width = 22
    out = [f"{'item':<{width}} ch" + ("  half    " if halves else "") + "".join(f"  {c:^14}" for c in codecs),
           f"{'':<{width}}   " + ("          " if halves else "") + "".join(f"  {'ODG':>6} {'kbit/s':>7}" for _ in codecs)]
    for item in items:
        r = rows[item]
        target = rate / 2 if r["ch"] == 1 else rate
        half = f"  {halves.get(item, '?'):<8}" if halves else ""
        out.append(f"{item:<{width}} {r['ch']:>2}{half}" +
                   "".join(cell(*(r.get(c) or (None, None))[:2], target) for c in codecs))

    def med(values):
        return statistics.median(values) if values else None

    def summary(label, group):
        pad = " " * 10 if halves else ""
        for name, chans in (("median stereo", (2,)), ("median mono", (1,)), ("median all", (1, 2))):
            if not any(rows[i]["ch"] in chans for i in group):
                continue
            line = f"{label + name:<{width}}   {pad}"
            for c in codecs:
                got = [rows[i][c] for i in group if rows[i]["ch"] in chans and c in rows[i]]
                # Rates of mono and stereo items differ by design: no median over both.
                kb = med([g[0] for g in got]) if len(chans) == 1 else None
                line += cell(kb, med([g[1] for g in got]))
            out.append(line)
        if "lame" in codecs:
            line = f"{label + 'items >= lame':<{width}}   {pad}"
            for c in codecs:
                both = [i for i in group if c in rows[i] and "lame" in rows[i]]
                n = sum(1 for i in both if rows[i][c][1] >= rows[i]["lame"][1] - 0.02)
                line += f"  {(f'{n}/{len(both)}') if both else 'n/a':>14}"
            out.append(line)

    if halves:
        for half in ("held-out", "tuning"):
            group = [i for i in items if halves.get(i) == half]
            if group:
                summary(f"{half}: ", group)
    else:
        summary("", items)
    out.append(f"* rate more than 3% off the target of {rate:g} kbit/s (stereo) or {rate / 2:g} kbit/s (mono); "
               ">= lame: within 0.02")
    print("\n".join(out))
    for c in sorted(unavailable):
        print(f"{c}: unavailable (the zolvan program has no --tuned)")
    for f in failures:
        print("failed: " + f)

    with open(os.path.join(outdir, "quality.csv"), "w") as f:
        f.write("item,channels,codec,kbps,odg,encode_seconds,delay_samples\n")
        for item in items:
            for c in codecs:
                if c in rows[item]:
                    kbps, odg, secs, delay = rows[item][c]
                    f.write(f"{item},{rows[item]['ch']},{c},{kbps:.2f},{odg:.3f},{secs:.3f},{delay}\n")
    # Chart data: codecs with at least one grade, items as rows.
    shown = [c for c in codecs if any(c in rows[i] for i in items)]
    with open(chart_data, "w") as f:
        f.write("item " + " ".join(shown) + "\n")
        for item in items:
            vals = ["NaN" if c not in rows[item] else f"{rows[item][c][1]:.3f}" for c in shown]
            label = item + ("(mono)" if rows[item]["ch"] == 1 else "")
            f.write(label + " " + " ".join(vals) + "\n")


def curve(outdir, codecs, curve_data, rates):
    """Median achieved kbit/s and median ODG per codec, rate and channel count."""
    # points[codec][rate][channels] = (median kbit/s, median ODG, items graded)
    points = {c: {} for c in codecs}
    for rate in rates:
        with open(os.path.join(outdir, f"rate-{rate}", "quality.csv")) as f:
            rows = [line.rstrip("\n").split(",") for line in f][1:]
        for c in codecs:
            for ch in (2, 1):
                got = [(float(r[3]), float(r[4])) for r in rows if r[2] == c and int(r[1]) == ch]
                if got:
                    points[c].setdefault(rate, {})[ch] = (
                        statistics.median(g[0] for g in got), statistics.median(g[1] for g in got), len(got))
    out = [f"{'codec':<10} {'rate':>5}   {'stereo kbit/s':>13} {'ODG':>6} {'n':>3}   {'mono kbit/s':>11} {'ODG':>6} {'n':>3}"]
    with open(os.path.join(outdir, "curve.csv"), "w") as csv, open(curve_data, "w") as dat:
        csv.write("codec,target_kbps,channels,median_kbps,median_odg,items\n")
        for c in codecs:
            dat.write(f"# {c}\n")
            for rate in rates:
                p = points[c].get(rate, {})
                s, m = p.get(2), p.get(1)
                out.append(f"{c:<10} {rate:>5}   " +
                           (f"{s[0]:>13.1f} {s[1]:>6.2f} {s[2]:>3}" if s else f"{'n/a':>13} {'':>6} {'':>3}") + "   " +
                           (f"{m[0]:>11.1f} {m[1]:>6.2f} {m[2]:>3}" if m else f"{'n/a':>11} {'':>6} {'':>3}"))
                for ch, v in ((2, s), (1, m)):
                    if v:
                        csv.write(f"{c},{rate if ch == 2 else rate // 2},{ch},{v[0]:.2f},{v[1]:.3f},{v[2]}\n")
                dat.write(f"{rate} " + " ".join(f"{v[0]:.2f} {v[1]:.3f}" if v else "NaN NaN" for v in (s, m)) + "\n")
            dat.write("\n\n")
    out.append("rate: the stereo target (mono items at half of it); kbit/s and ODG: medians over the n items graded")
    print("\n".join(out))


def main():
    a = sys.argv[1:]
    if len(a) in (3, 4) and a[0] == "clicks":
        write_clicks(a[1], int(a[2]), int(a[3]) if len(a) == 4 else 44100)
    elif len(a) == 2 and a[0] == "delay":
        measure_delay(a[1])
    elif len(a) in (6, 7) and a[0] == "report":
        report(a[1], a[2], a[3].split(","), a[4], float(a[5]), a[6] if len(a) == 7 else None)
    elif len(a) >= 5 and a[0] == "curve":
        curve(a[1], a[2].split(","), a[3], [int(r) for r in a[4:]])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
