#!/usr/bin/env python3
"""Where a decoded file's coding error lies, in frequency and in time, next
to other decodings of the same original: what limits an item's grade.

    error_map.py bands REF.wav START END DEC.wav:DELAY [DEC.wav:DELAY ...]
        per critical band (0..24, Zwicker's edges, which the codec's bands
        follow): the original's level and each decoding's error level, in dB,
        over START..END seconds (2048-point Hann frames, channels summed)
    error_map.py envelope REF.wav START DURATION LOW_HZ HIGH_HZ DEC.wav:DELAY ...
        per 256-sample segment: the original's level and each decoding's
        error level in LOW_HZ..HIGH_HZ, in dB: whether the error follows the
        signal's envelope or lies level across a coding window
    error_map.py spread REF.wav DEC.wav:DELAY [DEC.wav:DELAY ...]
        the median signal-to-error ratio (dB) of the loudest and of the
        quietest quarter of the original's 256-sample segments (channels
        summed, silent segments left out): an error that follows the
        signal's envelope gives two equal figures, one that lies level
        across a coding window gives a lower second figure
    error_map.py swap OUT.wav LOW_HZ HIGH_HZ DEC.wav:DELAY OTHER.wav:DELAY
        writes DEC with its LOW_HZ..HIGH_HZ range taken from OTHER, both
        aligned (OUT has no delay): grading OUT against DEC (odg.sh) shows
        what that range costs DEC next to the other codec

DELAY is the decoder's delay in samples, cut from the decoding's start (1024
for zolvandec, 0 for lame --decode). The error is the decoding minus the
original. 16-bit WAVE files of one sample rate; needs python3-numpy.
"""
import sys
import wave

import numpy as np

EDGES = [0, 100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150,
         3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 1e9]


def write(path, x, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(x.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.clip(np.round(x), -32768, 32767).astype("<i2").tobytes())


def read(path, skip=0):
    with wave.open(path) as w:
        if w.getsampwidth() != 2:
            sys.exit(f"error_map.py: {path}: not 16-bit")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
        return data.reshape(-1, w.getnchannels())[skip:], w.getframerate()


def read_decoding(given):
    """A DEC.wav:DELAY argument: the decoding without its delay, its rate and path."""
    path, _, delay = given.rpartition(":")
    if not path:
        sys.exit(f"error_map.py: {given}: give DEC.wav:DELAY")
    return *read(path, int(delay)), path


def decodings(ref, rate, args):
    out = []
    for given in args:
        dec, dec_rate, path = read_decoding(given)
        if dec_rate != rate or dec.shape[1] != ref.shape[1]:
            sys.exit(f"error_map.py: {path}: another rate or channel count than the original")
        n = min(len(dec), len(ref))
        out.append((path, dec[:n] - ref[:n]))
    return out


def power_frames(x, first, last, size, hop):
    """Power spectra of Hann frames of x[first:last], channels summed."""
    window = np.hanning(size)
    frames = []
    for s in range(first, max(first, last - size) + 1, hop):
        frames.append(sum(np.abs(np.fft.rfft(x[s:s + size, c] * window)) ** 2 for c in range(x.shape[1])))
    return np.array(frames)


def db(v):
    return 10.0 * np.log10(v + 1e-9)


def bands(argv):
    ref, rate = read(argv[0])
    start, end = float(argv[1]), float(argv[2])
    errors = decodings(ref, rate, argv[3:])
    n = min(len(ref), *(len(e) for _, e in errors))
    first, last = int(start * rate), min(n, int(end * rate))
    freq = np.fft.rfftfreq(2048, 1.0 / rate)
    sig = power_frames(ref, first, last, 2048, 1024).mean(axis=0)
    errs = [power_frames(e, first, last, 2048, 1024).mean(axis=0) for _, e in errors]
    print("band      Hz  signal " + " ".join(f"{p[-24:]:>24}" for p, _ in errors))
    for b in range(25):
        m = (freq >= EDGES[b]) & (freq < EDGES[b + 1])
        print(f"{b:4d} {EDGES[b]:7.0f} {db(sig[m].sum()):7.1f} " + " ".join(f"{db(e[m].sum()):24.1f}" for e in errs))


def envelope(argv):
    ref, rate = read(argv[0])
    start, duration, low, high = (float(a) for a in argv[1:5])
    errors = decodings(ref, rate, argv[5:])
    n = min(len(ref), *(len(e) for _, e in errors))

    def band_limited(x):
        spectrum = np.fft.rfft(x[:n], axis=0)
        freq = np.fft.rfftfreq(n, 1.0 / rate)
        spectrum[(freq < low) | (freq > high)] = 0
        return np.fft.irfft(spectrum, n, axis=0)

    sig = band_limited(ref)
    errs = [band_limited(e) for _, e in errors]
    first = int(start * rate)
    print("    ms  signal " + " ".join(f"{p[-24:]:>24}" for p, _ in errors))
    for s in range(first, min(n - 256, first + int(duration * rate)), 256):
        level = lambda x: db(np.mean(x[s:s + 256] ** 2))
        print(f"{(s - first) * 1000.0 / rate:6.0f} {level(sig):7.1f} " + " ".join(f"{level(e):24.1f}" for e in errs))


def spread(argv):
    ref, rate = read(argv[0])
    errors = decodings(ref, rate, argv[1:])
    print("loud/quiet SNR, dB " + " ".join(f"{p[-24:]:>24}" for p, _ in errors))
    cells = []
    for _, e in errors:
        m = len(e) // 256
        power = lambda x: np.mean(x[:m * 256].sum(axis=1).reshape(m, 256) ** 2, axis=1)
        sig, err = power(ref[:len(e)]), power(e)
        audible = sig > 100.0  # above about -70 dBFS in a segment
        snr, level = db(sig[audible]) - db(err[audible]), db(sig[audible])
        loud, quiet = level >= np.percentile(level, 75), level <= np.percentile(level, 25)
        cells.append(f"{np.median(snr[loud]):.1f}/{np.median(snr[quiet]):.1f}")
    print(" " * 18 + " ".join(f"{c:>24}" for c in cells))


def swap(argv):
    out, low, high = argv[0], float(argv[1]), float(argv[2])
    dec, rate, _ = read_decoding(argv[3])
    other, other_rate, _ = read_decoding(argv[4])
    if other_rate != rate or other.shape[1] != dec.shape[1]:
        sys.exit("error_map.py: the two decodings differ in rate or channel count")
    n = min(len(dec), len(other))
    spectrum = np.fft.rfft(dec[:n], axis=0)
    freq = np.fft.rfftfreq(n, 1.0 / rate)
    taken = (freq >= low) & (freq < high)
    spectrum[taken] = np.fft.rfft(other[:n], axis=0)[taken]
    write(out, np.fft.irfft(spectrum, n, axis=0), rate)


def main(argv):
    if len(argv) >= 5 and argv[0] == "bands":
        bands(argv[1:])
    elif len(argv) >= 7 and argv[0] == "envelope":
        envelope(argv[1:])
    elif len(argv) >= 3 and argv[0] == "spread":
        spread(argv[1:])
    elif len(argv) == 6 and argv[0] == "swap":
        swap(argv[1:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
