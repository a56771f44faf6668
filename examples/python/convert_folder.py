#!/usr/bin/env python3
"""Converts every file of a folder, several at once on a thread pool:
16-bit PCM WAVE files (*.wav) to streams (*.zlv), streams to WAVE files.

    python3 convert_folder.py SOURCE_DIR OUTPUT_DIR [--jobs N] [--bitrate KBPS]

The streams are coded gapless, so a stream decodes to exactly its WAVE
file's length. The package releases the GIL while it codes: the threads
run in parallel.
"""

import argparse
import os
import pathlib
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import zolvan


def wave_to_stream(source, target, bitrate):
    with wave.open(str(source), "rb") as file:
        if file.getsampwidth() != 2:
            raise ValueError(f"{source}: {8 * file.getsampwidth()}-bit samples, not 16")
        data = np.frombuffer(file.readframes(file.getnframes()), dtype="<i2")
        data = data.reshape(-1, file.getnchannels())
        samplerate = file.getframerate()
    zolvan.write(target, data, samplerate, bitrate=bitrate)


def stream_to_wave(source, target):
    data, samplerate = zolvan.read(source, dtype="int16", always_2d=True)
    with wave.open(str(target), "wb") as file:
        file.setnchannels(data.shape[1])
        file.setsampwidth(2)
        file.setframerate(samplerate)
        file.writeframes(data.astype("<i2").tobytes())


def convert(source, output_dir, bitrate):
    if source.suffix.lower() == ".wav":
        target = output_dir / (source.stem + ".zlv")
        wave_to_stream(source, target, bitrate)
    else:
        target = output_dir / (source.stem + ".wav")
        stream_to_wave(source, target)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source_dir", type=pathlib.Path)
    parser.add_argument("output_dir", type=pathlib.Path)
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="files at once (default: one per core)")
    parser.add_argument("--bitrate", type=int, help="kbit/s of the streams (default: the built-in rate)")
    args = parser.parse_args()

    sources = sorted(p for p in args.source_dir.iterdir() if p.suffix.lower() in (".wav", ".zlv"))
    args.output_dir.mkdir(parents=True, exist_ok=True)
    failed = 0
    with ThreadPoolExecutor(max(args.jobs, 1)) as pool:
        futures = [(source, pool.submit(convert, source, args.output_dir, args.bitrate)) for source in sources]
        for source, future in futures:
            try:
                print(f"{source} -> {future.result()}")
            except (OSError, ValueError, wave.Error, zolvan.ZolvanError) as error:
                print(f"{source}: {error}", file=sys.stderr)
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
