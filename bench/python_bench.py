#!/usr/bin/env python3
"""The Python package's speed: zolvan.write and zolvan.read against running
zolvan and zolvandec through subprocess on the same files, and four threads
coding four streams against one thread coding them in turn.

    python3 bench/python_bench.py [--seconds S] [--repeats R] [--bin DIR]

Run with a Python that has the package installed (tests/python_test.sh
installs it into build/python-venv). The material is deterministic stereo
(tones and noise) at 44.1 kHz; each figure is the best wall time of the
repeats; every result is checked against the programs' (streams byte for
byte, samples exactly) before it is timed.
"""

import argparse
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import zolvan

RATE = 44100
THREADS = 4


def material(seconds, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE))[:, np.newaxis] / RATE
    tones = np.sin(2 * np.pi * np.array([[220.0 + 30 * seed, 330.0 + 20 * seed]]) * t)
    noise = 0.15 * rng.standard_normal(tones.shape)
    return ((0.5 * tones + noise).clip(-1, 1) * 32000).astype(np.int16)


def write_wave(path, data):
    with wave.open(str(path), "wb") as file:
        file.setnchannels(data.shape[1])
        file.setsampwidth(2)
        file.setframerate(RATE)
        file.writeframes(data.astype("<i2").tobytes())


def wave_samples(raw):
    """The samples of a 16-bit stereo WAVE image (sizes possibly unknown, as
    a pipe gives them)."""
    start = raw.index(b"data") + 8
    return np.frombuffer(raw[start:], dtype="<i2").reshape(-1, 2)


def cpu_time():
    """CPU time of this process and of its finished children (the programs)."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time() + children.ru_utime + children.ru_stime


def best(repeats, action):
    """The best wall time and the best CPU time of the repeats (CPU time
    depends less on other work on the machine)."""
    walls, cpus = [], []
    for _ in range(repeats):
        began, began_cpu = time.perf_counter(), cpu_time()
        action()
        walls.append(time.perf_counter() - began)
        cpus.append(cpu_time() - began_cpu)
    return min(walls), min(cpus)


def report(name, seconds_of_audio, times, baseline=None):
    wall, cpu = times
    line = f"  {name:<46} wall {wall * 1000:7.1f} ms ({seconds_of_audio / wall:5.0f}x real time), CPU {cpu * 1000:7.1f} ms"
    if baseline is not None:
        line += f"; speed vs the programs: wall {baseline[0] / wall:.2f}x, CPU {baseline[1] / cpu:.2f}x"
    print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="length of each file (default 30)")
    parser.add_argument("--repeats", type=int, default=5, help="repeats per figure, best taken (default 5)")
    parser.add_argument("--bin", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[1] / "build",
                        help="folder of zolvan and zolvandec (default build/)")
    args = parser.parse_args()
    encoder = str(args.bin / "zolvan")
    decoder = str(args.bin / "zolvandec")

    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        data = [material(args.seconds, seed) for seed in range(THREADS)]
        for index, samples in enumerate(data):
            write_wave(folder / f"in{index}.wav", samples)
        wav, zlv = folder / "in0.wav", folder / "in0.zlv"

        def run_encoder():
            subprocess.run([encoder, "-q", "-f", "--gapless", str(wav), str(folder / "program.zlv")], check=True)

        def run_decoder():
            out = subprocess.run([decoder, "-q", "--gapless", str(zlv), "-"], check=True, capture_output=True)
            return wave_samples(out.stdout)

        # Checked before timed.
        run_encoder()
        zolvan.write(zlv, data[0], RATE)
        assert zlv.read_bytes() == (folder / "program.zlv").read_bytes()
        assert np.array_equal(zolvan.read(zlv, dtype="int16")[0], run_decoder())

        print(f"python {sys.version.split()[0]}, numpy {np.__version__}, libzolvan {zolvan.library_version()}, "
              f"{os.cpu_count()} cores; {args.seconds:g} s of stereo at 44.1 kHz, best of {args.repeats}")
        print("Writing (an int16 array or a WAVE file to a stream file):")
        program = best(args.repeats, run_encoder)
        report("zolvan --gapless in.wav out.zlv (subprocess)", args.seconds, program)
        report("zolvan.write(path, int16 array)", args.seconds,
               best(args.repeats, lambda: zolvan.write(zlv, data[0], RATE)), program)
        floats = data[0] / 32768.0
        report("zolvan.write(path, float64 array)", args.seconds,
               best(args.repeats, lambda: zolvan.write(folder / "f.zlv", floats, RATE)), program)

        print("Reading (a stream file to an array):")
        program = best(args.repeats, run_decoder)
        report("zolvandec --gapless x.zlv - (subprocess, pipe)", args.seconds, program)
        for dtype in ("int16", "float32", "float64"):
            report(f"zolvan.read(path, dtype='{dtype}')", args.seconds,
                   best(args.repeats, lambda: zolvan.read(zlv, dtype=dtype)), program)

        print(f"Threads ({THREADS} different files, each written then read):")

        def job(index):
            path = folder / f"t{index}.zlv"
            zolvan.write(path, data[index], RATE)
            return zolvan.read(path, dtype="int16")[0]

        expected = [job(index) for index in range(THREADS)]
        with ThreadPoolExecutor(THREADS) as pool:
            assert all(np.array_equal(a, b) for a, b in zip(pool.map(job, range(THREADS)), expected))
            one = best(args.repeats, lambda: [job(index) for index in range(THREADS)])
            four = best(args.repeats, lambda: list(pool.map(job, range(THREADS))))
        report("one thread, in turn", THREADS * args.seconds, one)
        report(f"{THREADS} threads at once", THREADS * args.seconds, four)
        print(f"  factor (wall time): {one[0] / four[0]:.2f}; CPU time / wall time: {one[1] / one[0]:.2f} in turn, "
              f"{four[1] / four[0]:.2f} at once ({os.cpu_count()} cores, load {os.getloadavg()[0]:.1f})")

        # What the machine gives to work in parallel: the programs, as
        # processes, on the same four files.
        def program_job(index):
            encoded = folder / f"p{index}.zlv"
            return [[encoder, "-q", "-f", "--gapless", str(folder / f"in{index}.wav"), str(encoded)],
                    [decoder, "-q", "-f", "--gapless", str(encoded), str(folder / f"p{index}.wav")]]

        def programs_in_turn():
            for index in range(THREADS):
                for command in program_job(index):
                    subprocess.run(command, check=True)

        def programs_at_once():
            with ThreadPoolExecutor(THREADS) as runners:
                list(runners.map(lambda index: [subprocess.run(c, check=True) for c in program_job(index)],
                                 range(THREADS)))

        one = best(args.repeats, programs_in_turn)
        four = best(args.repeats, programs_at_once)
        report("the programs, one process at a time", THREADS * args.seconds, one)
        report(f"the programs, {THREADS} processes at once", THREADS * args.seconds, four)
        print(f"  factor (wall time): {one[0] / four[0]:.2f}; CPU time / wall time: {one[1] / one[0]:.2f} in turn, "
              f"{four[1] / four[0]:.2f} at once")


if __name__ == "__main__":
    main()
