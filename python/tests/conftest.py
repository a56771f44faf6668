"""Shared fixtures: the programs, test signals, and WAVE files in and out."""

import os
import pathlib
import struct
import subprocess
import wave

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def program(variable, name):
    path = os.environ.get(variable, str(ROOT / "build" / name))
    if not os.access(path, os.X_OK):
        pytest.fail(f"{name} not found at {path}: build it, or set {variable}")
    return path


@pytest.fixture(scope="session")
def encoder_program():
    return program("ZOLVAN_ENCODER", "zolvan")


@pytest.fixture(scope="session")
def decoder_program():
    return program("ZOLVAN_DECODER", "zolvandec")


def signal(frames, channels, seed=7):
    """Tones and noise, a different mix per channel, as float64 within +-0.9."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, np.newaxis] / 44100.0
    tones = np.sin(2 * np.pi * (220.0 * (np.arange(channels) + 1)) * t)
    return 0.6 * tones + 0.2 * rng.standard_normal((frames, channels)).clip(-1.5, 1.5)


def to_int16(data):
    """The encoder's conversion of floats: float32, times 32768, truncated
    toward zero, clipped to the 16-bit range."""
    with np.errstate(over="ignore"):
        scaled = np.trunc(np.asarray(data, dtype=np.float32).astype(np.float64) * 32768)
    return scaled.clip(-32768, 32767).astype(np.int16)


def write_wave(path, data, samplerate=44100):
    """A WAVE file of a (frames, channels) array: 16-bit PCM for int16,
    32-bit IEEE float for float32."""
    data = np.ascontiguousarray(data)
    frames, channels = data.shape
    tag = 1 if data.dtype == np.int16 else 3
    width = data.dtype.itemsize
    payload = data.astype(data.dtype.newbyteorder("<")).tobytes()
    fmt = struct.pack("<HHIIHH", tag, channels, samplerate, samplerate * channels * width, channels * width, 8 * width)
    with open(path, "wb") as file:
        file.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(payload)) + b"WAVE")
        file.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        file.write(b"data" + struct.pack("<I", len(payload)) + payload)


def read_wave(path):
    """A 16-bit PCM WAVE file as a (frames, channels) int16 array and its rate."""
    with wave.open(str(path), "rb") as file:
        raw = file.readframes(file.getnframes())
        return np.frombuffer(raw, dtype="<i2").reshape(-1, file.getnchannels()), file.getframerate()


def run_encoder(encoder_program, wave_path, stream_path, *options):
    subprocess.run([encoder_program, "-q", *options, str(wave_path), str(stream_path)], check=True)
    return pathlib.Path(stream_path).read_bytes()


def run_decoder(decoder_program, stream_path, wave_path):
    subprocess.run([decoder_program, "-q", "--gapless", str(stream_path), str(wave_path)], check=True)
    return read_wave(wave_path)
