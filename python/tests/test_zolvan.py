"""The package against the programs: streams byte for byte, samples exactly,
seeking against a whole reading, file objects against paths, every bad
argument, threads and memory."""

import gc
import io
import os
import re
import subprocess
import sys
import threading
import time
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import zolvan
from conftest import ROOT, read_wave, run_decoder, run_encoder, signal, to_int16, write_wave

SEED = int(os.environ.get("ZOLVAN_TEST_SEED", "2026"))
# Not a multiple of the 1024-frame block, so the last block is partial.
FRAMES = 5000

NOT_A_STREAM = -5
STREAM_CUT = -30
NOT_SEEKABLE = -11
STREAM_ENDED = -20


def stream_of(data, samplerate=44100, **options):
    out = io.BytesIO()
    zolvan.write(out, data, samplerate, **options)
    return out.getvalue()


# ---- Writing and reading against the programs ------------------------------

# (write's options, the encoder's options)
OPTIONS = [
    ({}, ["--gapless"]),
    ({"gapless": False}, []),
    ({"bitrate": 96}, ["--gapless", "-b", "96"]),
    ({"tuned": True}, ["--gapless", "--tuned"]),
]


@pytest.mark.parametrize("channels", [1, 2, 6])
@pytest.mark.parametrize("dtype", ["int16", "float32", "float64"])
def test_write_and_read_equal_the_programs(tmp_path, encoder_program, decoder_program, channels, dtype):
    source = signal(FRAMES, channels)
    data = to_int16(source) if dtype == "int16" else source.astype(dtype)
    # The program reads the same samples: 16-bit, or 32-bit float.
    write_wave(tmp_path / "in.wav", data if dtype != "float64" else data.astype(np.float32))
    expected = run_encoder(encoder_program, tmp_path / "in.wav", tmp_path / "program.zlv", "--gapless")

    zolvan.write(tmp_path / "package.zlv", data if channels > 1 else data[:, 0], 44100)
    assert (tmp_path / "package.zlv").read_bytes() == expected

    decoded, rate = run_decoder(decoder_program, tmp_path / "program.zlv", tmp_path / "out.wav")
    assert rate == 44100 and decoded.shape == (FRAMES, channels)
    samples, samplerate = zolvan.read(tmp_path / "package.zlv", dtype="int16", always_2d=True)
    assert samplerate == 44100
    np.testing.assert_array_equal(samples, decoded)
    for float_type in ("float32", "float64"):
        floats, _ = zolvan.read(tmp_path / "package.zlv", dtype=float_type, always_2d=True)
        assert floats.dtype == float_type
        np.testing.assert_array_equal(floats, decoded / np.float64(32768))


@pytest.mark.parametrize("options,program_options", OPTIONS)
def test_options_equal_the_programs(tmp_path, encoder_program, options, program_options):
    data = to_int16(signal(FRAMES, 2))
    write_wave(tmp_path / "in.wav", data)
    expected = run_encoder(encoder_program, tmp_path / "in.wav", tmp_path / "out.zlv", *program_options)
    assert stream_of(data, **options) == expected


def test_float_conversion_truncates_and_clips():
    # Full scale, beyond it, the smallest steps, values float32 rounds to
    # the next step, and the largest doubles.
    values = np.array([0.5, -0.5, 1.0, -1.0, 1.5, -1.5, 1e-6, -1e-6, 3e-5, -3e-5, 0.99999, -0.99999,
                       (32767 - 1e-9) / 32768, (-32768 + 1e-9) / 32768, 1e300, -1e300])
    data = np.repeat(values, 200)[:, np.newaxis] * np.ones((1, 2))
    expected = to_int16(data)
    assert expected.min() == -32768 and expected.max() == 32767
    assert stream_of(data) == stream_of(expected)
    assert stream_of(data.clip(-1e38, 1e38).astype(np.float32)) == stream_of(expected)


def test_streaming_encoder_and_decoder_in_pieces_of_any_size():
    rng = np.random.default_rng(SEED)
    data = to_int16(signal(FRAMES, 3))
    whole = stream_of(data)

    encoder = zolvan.Encoder(44100, 3, frames=FRAMES)
    out, first = [], 0
    while first < FRAMES:
        size = int(rng.integers(1, 2500))
        out.append(encoder.write(data[first : first + size]))
        first += size
    out.append(encoder.finish())
    assert b"".join(out) == whole

    expected, _ = zolvan.read(io.BytesIO(whole), dtype="int16")
    decoder = zolvan.Decoder(dtype="int16")
    pieces, first = [], 0
    while first < len(whole):
        size = int(rng.integers(1, 700))
        pieces.append(decoder.decode(whole[first : first + size]))
        first += size
    decoder.finish()
    assert decoder.channels == 3 and decoder.samplerate == 44100 and not decoder.cut_short
    np.testing.assert_array_equal(np.concatenate([p for p in pieces if p.size]), expected)


def test_encoder_of_unknown_length_gives_the_header_at_the_end():
    data = to_int16(signal(FRAMES, 2))
    encoder = zolvan.Encoder(44100, 2)
    stream = encoder.write(data) + encoder.finish()
    fixed = encoder.header + stream[len(encoder.header) :]
    assert fixed == stream_of(data)
    # Unfixed, the reading runs to the end of the last block: the gapless
    # block's silence included.
    samples, _ = zolvan.read(io.BytesIO(stream), dtype="int16")
    assert len(samples) == 5 * 1024 and zolvan.info(io.BytesIO(stream)).frames == 5 * 1024
    np.testing.assert_array_equal(samples[:FRAMES], zolvan.read(io.BytesIO(fixed), dtype="int16")[0])


def test_decoder_drops_a_block_cut_short():
    whole = stream_of(to_int16(signal(FRAMES, 2)))
    decoder = zolvan.Decoder(dtype="int16")
    got = decoder.decode(whole[:-10])
    decoder.finish()
    assert decoder.cut_short and len(got) == 5 * 1024 - 1024


def test_a_header_that_declares_too_much_costs_no_memory():
    stream = bytearray(stream_of(np.zeros((3000, 8), np.int16)))
    stream[9:13] = (0xFFFFFFFE).to_bytes(4, "little")  # 4 G samples: 4 GiB of float64 per channel
    tracemalloc.start()
    try:
        samples, _ = zolvan.read(io.BytesIO(bytes(stream)))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The reading ends with the last block; the array grew only that far.
    assert samples.shape == (3 * 1024, 8) and peak < 128 * 1024 * 1024


# ---- Seeking -----------------------------------------------------------------


@pytest.fixture(scope="module")
def seek_stream():
    data = to_int16(signal(FRAMES, 2))
    stream = stream_of(data)
    whole, _ = zolvan.read(io.BytesIO(stream), dtype="int16")
    assert whole.shape == data.shape
    return stream, whole


def seek_positions():
    rng = np.random.default_rng(SEED)
    print(f"seed {SEED} (ZOLVAN_TEST_SEED)")
    edges = [0, 1, 1023, 1024, 1025, 2047, 2048, FRAMES - 1, FRAMES]
    return edges + sorted(int(p) for p in rng.integers(0, FRAMES, 8))


@pytest.mark.parametrize("dtype", ["int16", "float32"])
def test_read_slices_equal_a_whole_read(seek_stream, dtype):
    stream, whole = seek_stream
    scale = 1 if dtype == "int16" else np.float32(32768)
    for start in seek_positions():
        for stop in (start, start + 1, start + 1024, None):
            got, _ = zolvan.read(io.BytesIO(stream), dtype=dtype, start=start, stop=stop)
            np.testing.assert_array_equal(got * scale, whole[start:stop], err_msg=f"{start}:{stop}")
    got, _ = zolvan.read(io.BytesIO(stream), dtype="int16", start=-1025, stop=-1)
    np.testing.assert_array_equal(got, whole[-1025:-1])


def test_seek_and_read_in_any_order_equal_a_whole_read(seek_stream):
    stream, whole = seek_stream
    positions = seek_positions()
    order = np.random.default_rng(SEED).permutation(len(positions))
    with zolvan.ZolvanFile(io.BytesIO(stream)) as file:
        assert (file.frames, file.channels, file.samplerate) == (FRAMES, 2, 44100)
        for index in order:
            position = positions[index]
            assert file.seek(position) == position == file.tell()
            got = file.read(1500, dtype="int16")
            np.testing.assert_array_equal(got, whole[position : position + 1500], err_msg=str(position))
            assert file.tell() == min(position + 1500, FRAMES)
        assert file.seek(-10, io.SEEK_END) == FRAMES - 10
        assert file.seek(5, io.SEEK_CUR) == FRAMES - 5
        assert file.seek(FRAMES + 100) == FRAMES and len(file.read()) == 0


@pytest.mark.parametrize(
    "blocksize,overlap,fill", [(1024, 0, None), (1000, 300, None), (777, 0, 0.0), (1000, 0, 0.0), (1300, 100, 0.0)]
)
def test_blocks_cover_the_stream(seek_stream, blocksize, overlap, fill):
    stream, whole = seek_stream
    got = list(zolvan.blocks(io.BytesIO(stream), blocksize, overlap, dtype="int16", fill_value=fill))
    step = blocksize - overlap
    for index, block in enumerate(got):
        expected = whole[index * step : index * step + blocksize]
        np.testing.assert_array_equal(block[: len(expected)], expected)
        assert len(block) == (blocksize if fill is not None else len(expected))
    assert (len(got) - 1) * step < FRAMES <= (len(got) - 1) * step + blocksize


# ---- File objects --------------------------------------------------------------


class ForwardOnly(io.RawIOBase):
    """A pipe: reads, no seeking."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._data.readinto(buffer)


class ReadOnly:
    """An object with read() alone (no readinto, no seekable)."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def read(self, size):
        return self._data.read(min(size, 999))


class Failing(io.RawIOBase):
    """A source whose reads fail after the header."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        if self._data.tell() >= 13:
            raise OSError("the disk is gone")
        return self._data.readinto(memoryview(buffer)[:13])


def test_file_objects_equal_paths(tmp_path, seek_stream):
    stream, whole = seek_stream
    path = tmp_path / "x.zlv"
    path.write_bytes(stream)
    from_path, _ = zolvan.read(str(path), dtype="int16")
    np.testing.assert_array_equal(from_path, whole)
    with open(path, "rb") as file:
        np.testing.assert_array_equal(zolvan.read(file, dtype="int16")[0], whole)
    for source in (io.BytesIO(b"junk" + stream), ForwardOnly(b"junk" + stream)):
        source.read(4)  # the stream starts at the object's position
        np.testing.assert_array_equal(zolvan.read(source, dtype="int16")[0], whole)
    np.testing.assert_array_equal(zolvan.read(ReadOnly(stream), dtype="int16")[0], whole)
    got, _ = zolvan.read(ForwardOnly(stream), dtype="int16", start=1025, stop=3000)
    np.testing.assert_array_equal(got, whole[1025:3000])
    pieces = list(zolvan.blocks(ForwardOnly(stream), 1500, dtype="int16"))
    np.testing.assert_array_equal(np.concatenate(pieces), whole)

    expected = zolvan.info(path)
    assert expected == zolvan.info(io.BytesIO(stream))
    assert (expected.channels, expected.samplerate, expected.frames) == (2, 44100, FRAMES)
    assert expected.duration == FRAMES / 44100
    assert expected.bitrate == pytest.approx(len(stream) * 8 / expected.duration / 1000)
    assert zolvan.info(ForwardOnly(stream)).bitrate is None

    with zolvan.ZolvanFile(ForwardOnly(stream)) as file:
        assert not file.seekable()
        with pytest.raises(zolvan.ZolvanError, match="cannot seek") as error:
            file.seek(1)
        assert error.value.status == NOT_SEEKABLE


def test_errors_of_a_file_object_are_raised():
    stream = stream_of(to_int16(signal(FRAMES, 1)))
    with zolvan.ZolvanFile(Failing(stream)) as file:
        with pytest.raises(OSError, match="the disk is gone"):
            file.read()


def test_one_object_used_from_its_own_callback_refuses():
    stream = stream_of(to_int16(signal(FRAMES, 1)))

    class Reentrant(ForwardOnly):
        def readinto(self, buffer):
            if self.file is not None:
                self.file.read(1)
            return super().readinto(buffer)

    source = Reentrant(stream)
    source.file = None
    file = zolvan.ZolvanFile(source)
    source.file = file
    with pytest.raises(RuntimeError, match="in use"):
        file.read()
    source.file = None
    file.close()


# ---- Bad arguments ---------------------------------------------------------------

GOOD = np.zeros((100, 2), dtype=np.int16)


def closed_file():
    file = zolvan.ZolvanFile(io.BytesIO(stream_of(GOOD)))
    file.close()
    return file


def finished_encoder():
    encoder = zolvan.Encoder(44100, 2)
    encoder.finish()
    return encoder


# (what is called, the exception, a piece of its message)
BAD_CALLS = [
    (lambda: zolvan.write(io.BytesIO(), GOOD.astype(np.int32), 44100), TypeError, "int16, float32 or float64"),
    (lambda: zolvan.write(io.BytesIO(), [1, 2, 3], 44100), TypeError, "not int64"),
    (lambda: zolvan.write(io.BytesIO(), np.zeros((10, 9), np.int16), 44100), ValueError, "1 to 8 channels, not 9"),
    (lambda: zolvan.write(io.BytesIO(), np.zeros((10, 0), np.int16), 44100), ValueError, "not 0"),
    (lambda: zolvan.write(io.BytesIO(), np.zeros((2, 2, 2), np.int16), 44100), ValueError, "shape"),
    (lambda: zolvan.write(io.BytesIO(), np.array([0.0, np.nan]), 44100), ValueError, "nan at frame 1"),
    (lambda: zolvan.write(io.BytesIO(), np.array([[0.0, -np.inf]], np.float32), 44100), ValueError, "finite"),
    (lambda: zolvan.write(io.BytesIO(), GOOD, 0), ValueError, "samplerate"),
    (lambda: zolvan.write(io.BytesIO(), GOOD, 44100.0), TypeError, "samplerate must be an integer"),
    (lambda: zolvan.write(io.BytesIO(), GOOD, 44100, bitrate=5), ValueError, "28..705 kbit/s"),
    (lambda: zolvan.write(io.BytesIO(), GOOD, 44100, bitrate="96"), TypeError, "bitrate"),
    (lambda: zolvan.write(42, GOOD, 44100), TypeError, "path or a binary file object"),
    (lambda: zolvan.read(io.BytesIO(stream_of(GOOD)), dtype="int32"), TypeError, "dtype"),
    (lambda: zolvan.read(io.BytesIO(stream_of(GOOD)), start=1.5), TypeError, "start"),
    (lambda: zolvan.read(42), TypeError, "path or a binary file object"),
    (lambda: zolvan.read(io.StringIO("ZV1")), TypeError, "bytes"),
    (lambda: zolvan.read("/nonexistent/x.zlv"), zolvan.ZolvanError, "No such file or directory"),
    (lambda: zolvan.read(io.BytesIO(b"RIFF\0\0\0\0WAVEfmt ")), zolvan.ZolvanError, "not a"),
    (lambda: zolvan.read(io.BytesIO(b"")), zolvan.ZolvanError, "not a"),
    (lambda: zolvan.info(io.BytesIO(b"ZV1\0\x09" + bytes(8))), zolvan.ZolvanError, "channel"),
    (lambda: zolvan.ZolvanFile(io.BytesIO(stream_of(GOOD))).seek(-1), ValueError, "before the start"),
    (lambda: zolvan.ZolvanFile(io.BytesIO(stream_of(GOOD))).seek(0, 7), ValueError, "whence"),
    (lambda: closed_file().read(), ValueError, "closed file"),
    (lambda: zolvan.ZolvanFile(io.BytesIO(stream_of(GOOD))).blocks(0), ValueError, "blocksize"),
    (lambda: zolvan.ZolvanFile(io.BytesIO(stream_of(GOOD))).blocks(10, overlap=10), ValueError, "overlap"),
    (lambda: zolvan.Encoder(44100, 9), ValueError, "channels must lie in 1..8"),
    (lambda: zolvan.Encoder(44100, 2).write(np.zeros((10, 3), np.int16)), ValueError, "2 channels"),
    (lambda: finished_encoder().write(GOOD), zolvan.ZolvanError, "ended"),
    (lambda: zolvan.Decoder().decode("ZV1"), TypeError, "bytes"),
    (lambda: zolvan.Decoder().decode(b"RIFF0000WAVE"), zolvan.ZolvanError, "not a"),
    (lambda: zolvan.Decoder(dtype=np.uint8), TypeError, "dtype"),
]


@pytest.mark.parametrize("call,exception,message", BAD_CALLS, ids=range(len(BAD_CALLS)))
def test_bad_arguments_raise(call, exception, message):
    with pytest.raises(exception, match=re.escape(message)):
        call()


def test_library_errors_carry_the_status_and_its_text():
    with pytest.raises(zolvan.ZolvanError) as error:
        zolvan.read(io.BytesIO(b"nothing"))
    assert error.value.status == NOT_A_STREAM and isinstance(error.value, RuntimeError)
    decoder = zolvan.Decoder()
    decoder.decode(stream_of(GOOD)[:7])
    with pytest.raises(zolvan.ZolvanError, match="header") as error:
        decoder.finish()
    assert error.value.status == STREAM_CUT


def test_refused_write_keeps_the_file(tmp_path):
    path = tmp_path / "keep.zlv"
    path.write_bytes(b"precious")
    with pytest.raises(ValueError):
        zolvan.write(path, np.array([np.nan]), 44100)
    assert path.read_bytes() == b"precious"


# ---- Threads and memory ---------------------------------------------------------


def code_and_read(seed):
    data = signal(20000, 2, seed=seed)
    stream = stream_of(data, tuned=seed % 2 == 1)
    samples, _ = zolvan.read(io.BytesIO(stream), dtype="int16", start=seed * 100)
    return stream, samples


def test_four_threads_give_the_results_of_one():
    seeds = range(8)
    alone = [code_and_read(seed) for seed in seeds]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(code_and_read, seeds))
    for (stream, samples), (expected_stream, expected_samples) in zip(together, alone):
        assert stream == expected_stream
        np.testing.assert_array_equal(samples, expected_samples)


@pytest.fixture(scope="module")
def long_material():
    data = to_int16(signal(30 * 44100, 2))
    return data, stream_of(data)


def other_threads_run_during(call):
    """Whether another Python thread runs while call() is inside the library.
    With a switch interval far longer than the test, a thread that keeps
    the GIL is never made to give it up, so the spinning thread can count
    only while the library has released it."""
    state = {"inside": False, "seen": 0, "stop": False}

    def spin():
        while not state["stop"]:
            if state["inside"]:
                state["seen"] += 1
            time.sleep(0)  # gives the GIL back at once

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    thread = threading.Thread(target=spin)
    thread.start()
    try:
        for _ in range(20):
            state["inside"] = True
            call()
            state["inside"] = False
            if state["seen"]:
                return True
        return False
    finally:
        state["stop"] = True
        thread.join()
        sys.setswitchinterval(interval)


@pytest.mark.parametrize("what", ["encode", "read", "decode"])
def test_the_gil_is_released_while_coding(long_material, what):
    data, stream = long_material
    calls = {
        "encode": lambda: zolvan.Encoder(44100, 2).write(data),
        "read": lambda: zolvan.ZolvanFile(io.BytesIO(stream)).read(dtype="int16"),
        "decode": lambda: zolvan.Decoder(dtype="int16").decode(stream),
    }
    assert other_threads_run_during(calls[what])


def resident_bytes():
    with open("/proc/self/statm") as file:
        return int(file.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_open_read_close_cycles_leave_memory_flat(tmp_path):
    stream = stream_of(to_int16(signal(3000, 2)))
    path = tmp_path / "cycle.zlv"
    path.write_bytes(stream)

    def cycle(index):
        source = str(path) if index % 2 else io.BytesIO(stream)
        with zolvan.ZolvanFile(source) as file:
            file.seek(index % 3000)
            file.read(dtype="float32")
        decoder = zolvan.Decoder()
        decoder.decode(stream)
        decoder.finish()

    for index in range(200):  # warm-up: allocator pools, caches
        cycle(index)
    gc.collect()
    tracemalloc.start()
    before_python = tracemalloc.get_traced_memory()[0]
    before = resident_bytes()
    for index in range(1000):
        cycle(index)
    gc.collect()
    grown_python = tracemalloc.get_traced_memory()[0] - before_python
    tracemalloc.stop()
    grown = resident_bytes() - before
    print(f"1000 cycles: resident {grown / 1024:.0f} KiB more, Python objects {grown_python} bytes more")
    # One handle's decoder state is some hundred KiB: a leak of it would
    # show as 100 MB; the margins take the allocator's noise.
    assert grown < 4 * 1024 * 1024
    assert grown_python < 64 * 1024


# ---- Documentation and the example ------------------------------------------


def test_readme_example_runs(tmp_path):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Python\n", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "(44100,) 44100 1.0"


def test_convert_folder_example(tmp_path, encoder_program):
    source = tmp_path / "in"
    source.mkdir()
    expected = {}
    for index, channels in enumerate((1, 2, 6)):
        data = to_int16(signal(3000 + index, channels, seed=index))
        write_wave(source / f"take{index}.wav", data)
        expected[f"take{index}.zlv"] = run_encoder(
            encoder_program, source / f"take{index}.wav", tmp_path / "program.zlv", "--gapless")
    script = ROOT / "examples" / "python" / "convert_folder.py"
    subprocess.run([sys.executable, str(script), str(source), str(tmp_path / "out"), "--jobs", "2"], check=True,
                   capture_output=True)
    for name, stream in expected.items():
        assert (tmp_path / "out" / name).read_bytes() == stream
    subprocess.run([sys.executable, str(script), str(tmp_path / "out"), str(tmp_path / "back")], check=True,
                   capture_output=True)
    for index, channels in enumerate((1, 2, 6)):
        back, rate = read_wave(tmp_path / "back" / f"take{index}.wav")
        assert rate == 44100 and back.shape == (3000 + index, channels)
