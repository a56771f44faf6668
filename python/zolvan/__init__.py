"""Zolvan streams as NumPy arrays, in the manner of soundfile.

    import zolvan
    data, samplerate = zolvan.read("take1.zlv")        # (frames, channels) float64
    zolvan.write("copy.zlv", data, samplerate)         # gapless: reads back at full length

Arrays are shaped (frames, channels), or (frames,) for one channel unless
``always_2d`` is set. Reading gives the source's samples: the coding delay
is dropped and the reading ends at the stream's length, as
``zolvandec --gapless`` writes them. Samples come as int16, or as floats
equal to the int16 value / 32768 exactly.

Writing takes int16 or float arrays. Floats are full scale at 1.0: float64
is first rounded to float32, then each value is multiplied by 32768 and
truncated toward zero, and values beyond the 16-bit range are clipped to
it, as ``zolvan`` takes a 32-bit float WAVE file. NaN and infinity raise
ValueError. The stream is byte for byte the one ``zolvan`` writes for the
same samples (``zolvan --gapless`` when ``gapless`` is set).

Failures of the library raise :class:`ZolvanError` (a RuntimeError) with
the library's text; bad arguments raise TypeError or ValueError. The GIL is
released while coding, so threads coding different streams run in
parallel; one object must not be used by two threads at once (a second
call meanwhile raises RuntimeError).
"""

from __future__ import annotations

import io
import os
from dataclasses import dataclass
from typing import Any, BinaryIO, Iterator, Optional, Union

import numpy as np

from . import _zolvan
from ._zolvan import ZolvanError

__all__ = [
    "ZolvanError",
    "ZolvanFile",
    "ZolvanInfo",
    "Encoder",
    "Decoder",
    "read",
    "write",
    "info",
    "blocks",
    "library_version",
    "BLOCK_FRAMES",
    "MAX_CHANNELS",
]

__version__: str = _zolvan.library_version()

BLOCK_FRAMES: int = _zolvan.BLOCK_FRAMES
MAX_CHANNELS: int = _zolvan.MAX_CHANNELS

FileArg = Union[str, bytes, "os.PathLike[Any]", BinaryIO]

# Frames coded per call when writing a whole array: the GIL is released for
# each, and the output goes out in pieces.
_WRITE_CHUNK_FRAMES = 65536
# The first size of a reading's array, which then doubles as needed.
_READ_CHUNK_FRAMES = 1 << 20

_DTYPES = (np.dtype(np.int16), np.dtype(np.float32), np.dtype(np.float64))


def library_version() -> str:
    """The version of the libzolvan built into the package."""
    return _zolvan.library_version()


def _output_dtype(dtype: Any) -> np.dtype:
    try:
        result = np.dtype(dtype)
    except TypeError as error:
        raise TypeError(f"dtype must be 'float64', 'float32' or 'int16', not {dtype!r}") from error
    if result not in _DTYPES:
        raise TypeError(f"dtype must be 'float64', 'float32' or 'int16', not {result.name!r}")
    return result


def _is_path(file: Any) -> bool:
    return isinstance(file, (str, bytes, os.PathLike))


def _check_int(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    return int(value)


def _shape_output(data: np.ndarray, always_2d: bool) -> np.ndarray:
    if data.ndim == 2 and data.shape[1] == 1 and not always_2d:
        return data[:, 0]
    return data


@dataclass(frozen=True)
class ZolvanInfo:
    """What :func:`info` tells about a stream.

    frames: the stream's length in frames (the header's sample count per
    channel; a stream coded without gapless reads up to 1024 fewer).
    bitrate: the stream's average rate in kbit/s over its bytes, None when
    its size is not known (a forward-only file object) or it is empty.
    """

    channels: int
    samplerate: int
    frames: int
    duration: float
    bitrate: Optional[float]


class ZolvanFile:
    """A stream opened for reading, with frame-exact seeking.

    ``file`` is a path or a binary file object with ``read`` (or
    ``readinto``); the stream begins at the object's current position. An
    object whose ``seekable()`` is true is read through ``seek`` and
    ``tell`` too; any other reads forward only and cannot seek. The object
    stays open and must outlive the ZolvanFile. Use as a context manager,
    or call :meth:`close`.
    """

    def __init__(self, file: FileArg) -> None:
        if _is_path(file):
            self._file = _zolvan.File.from_path(os.fsencode(file))
            self.name: Any = os.fsdecode(file)
        elif hasattr(file, "read") or hasattr(file, "readinto"):
            self._file = _zolvan.File.from_object(file)
            self.name = getattr(file, "name", file)
        else:
            raise TypeError(f"file must be a path or a binary file object, not {type(file).__name__}")
        self._frames: Optional[int] = None

    # The stream's properties.

    @property
    def channels(self) -> int:
        """The channel count, 1 to 8."""
        return self._file.channels

    @property
    def samplerate(self) -> int:
        """The sample rate in Hz."""
        return self._file.samplerate

    @property
    def frames(self) -> int:
        """The stream's length in frames: the header's sample count per
        channel. A stream of unknown length is walked once to count its
        blocks; from a forward-only source that raises ZolvanError until
        a reading has met the end."""
        if self._frames is None:
            self._frames = self._file.length()
        return self._frames

    @property
    def duration(self) -> float:
        """The length in seconds."""
        return self.frames / self.samplerate

    @property
    def closed(self) -> bool:
        return self._file.closed

    def seekable(self) -> bool:
        """True unless the source reads forward only."""
        return self._file.seekable()

    def __len__(self) -> int:
        return self.frames

    def __repr__(self) -> str:
        return f"ZolvanFile({self.name!r}, channels={self.channels}, samplerate={self.samplerate})"

    # Reading and seeking.

    def tell(self) -> int:
        """The frame the next read begins with."""
        return self._file.tell()

    def seek(self, frames: int, whence: int = io.SEEK_SET) -> int:
        """Moves to a frame (from the start, the current frame or the end,
        as ``whence`` says) and returns the new position. A position past
        the end puts it at the end; before the start raises ValueError."""
        frames = _check_int("frames", frames)
        if whence == io.SEEK_SET:
            target = frames
        elif whence == io.SEEK_CUR:
            target = self.tell() + frames
        elif whence == io.SEEK_END:
            target = self.frames + frames
        else:
            raise ValueError(f"whence must be SEEK_SET, SEEK_CUR or SEEK_END, not {whence!r}")
        if target < 0:
            raise ValueError(f"cannot seek to frame {target}: before the start")
        self._file.seek(target)
        return self.tell()

    def read(self, frames: int = -1, dtype: Any = "float64", always_2d: bool = False) -> np.ndarray:
        """Reads up to ``frames`` frames from the position on (all that is
        left when negative) as an array of ``dtype`` ('float64', 'float32'
        or 'int16'); fewer only at the end of the stream."""
        frames = _check_int("frames", frames)
        dtype = _output_dtype(dtype)
        wanted = self._frames_left()
        if frames >= 0:
            wanted = frames if wanted is None else min(frames, wanted)
        # The array grows as the frames come (in place, for large arrays),
        # so a header that declares more than the stream holds costs no
        # memory.
        size = _READ_CHUNK_FRAMES if wanted is None else min(wanted, _READ_CHUNK_FRAMES)
        out = np.empty((size, self.channels), dtype=dtype)
        got = 0
        while True:
            got += self._file.readinto(out, got)
            if got < len(out) or (wanted is not None and got == wanted):
                break
            size = 2 * len(out) if wanted is None else min(2 * len(out), wanted)
            out.resize((size, self.channels), refcheck=False)
        if got < len(out):
            out.resize((got, self.channels), refcheck=False)
        return _shape_output(out, always_2d)

    def blocks(
        self,
        blocksize: int,
        overlap: int = 0,
        frames: int = -1,
        dtype: Any = "float64",
        always_2d: bool = False,
        fill_value: Optional[float] = None,
    ) -> Iterator[np.ndarray]:
        """Yields blocks of ``blocksize`` frames from the position on, each
        starting ``blocksize - overlap`` frames after the one before, up to
        ``frames`` frames (all when negative). The last block is shorter,
        or filled up with ``fill_value`` when that is given."""
        blocksize = _check_int("blocksize", blocksize)
        overlap = _check_int("overlap", overlap)
        frames = _check_int("frames", frames)
        if blocksize <= 0:
            raise ValueError(f"blocksize must be positive, not {blocksize}")
        if not 0 <= overlap < blocksize:
            raise ValueError(f"overlap must lie in 0..blocksize-1, not {overlap}")
        _output_dtype(dtype)
        return self._blocks(blocksize, overlap, frames, dtype, always_2d, fill_value)

    def _blocks(self, blocksize, overlap, frames, dtype, always_2d, fill_value):
        kept = self.read(0, dtype=dtype, always_2d=True)
        left = frames
        while True:
            want = blocksize - len(kept)
            if left >= 0:
                want = min(want, left)
            new = self.read(want, dtype=dtype, always_2d=True)
            if left >= 0:
                left -= len(new)
            if len(new) == 0:  # the block before was the last
                return
            block = np.concatenate([kept, new])
            if len(block) < blocksize:
                if fill_value is not None:
                    pad = np.full((blocksize - len(block), self.channels), fill_value, dtype=block.dtype)
                    block = np.concatenate([block, pad])
                yield _shape_output(block, always_2d)
                return
            yield _shape_output(block, always_2d)
            kept = block[blocksize - overlap :]

    def close(self) -> None:
        """Closes the stream (not a file object it was read from)."""
        self._file.close()

    def __enter__(self) -> "ZolvanFile":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _frames_left(self) -> Optional[int]:
        """The frames from the position to the end when they are known
        without reading, else None (a forward-only source of unknown
        length)."""
        try:
            return max(self.frames - self.tell(), 0)
        except ZolvanError as error:
            if error.status == _zolvan.ERROR_NOT_SEEKABLE:
                return None
            raise


def read(
    file: FileArg,
    dtype: Any = "float64",
    start: int = 0,
    stop: Optional[int] = None,
    always_2d: bool = False,
) -> tuple[np.ndarray, int]:
    """Reads a stream and returns ``(data, samplerate)``: ``data`` holds
    frames ``start`` to ``stop`` (excluded; negative values count from the
    end; None: to the end) as ``dtype`` ('float64', 'float32' or 'int16').
    A stream coded gapless gives exactly the samples coded. From a
    forward-only file object, the frames before ``start`` are read and
    dropped."""
    dtype = _output_dtype(dtype)
    start = _check_int("start", start)
    if stop is not None:
        stop = _check_int("stop", stop)
    with ZolvanFile(file) as stream:
        if start < 0 or (stop is not None and stop < 0):
            length = stream.frames
            start = max(start + length, 0) if start < 0 else start
            if stop is not None and stop < 0:
                stop = max(stop + length, 0)
        frames = -1 if stop is None else max(stop - start, 0)
        _move_to(stream, start)
        return stream.read(frames, dtype=dtype, always_2d=always_2d), stream.samplerate


def _move_to(stream: ZolvanFile, start: int) -> None:
    """Seeks to frame start; a forward-only source reads up to it."""
    if start <= 0:
        return
    if stream.seekable():
        stream.seek(start)
        return
    while stream.tell() < start:
        if len(stream.read(min(start - stream.tell(), _READ_CHUNK_FRAMES), dtype="int16")) == 0:
            break


def blocks(
    file: FileArg,
    blocksize: int,
    overlap: int = 0,
    frames: int = -1,
    start: int = 0,
    dtype: Any = "float64",
    always_2d: bool = False,
    fill_value: Optional[float] = None,
) -> Iterator[np.ndarray]:
    """Yields a stream's frames from ``start`` on in blocks, as
    :meth:`ZolvanFile.blocks` does."""
    with ZolvanFile(file) as stream:
        _move_to(stream, start)
        yield from stream.blocks(blocksize, overlap, frames, dtype, always_2d, fill_value)


def info(file: FileArg) -> ZolvanInfo:
    """The channels, sample rate, length, duration and average bit rate of
    a stream. A seekable file object is left where it was."""
    if _is_path(file):
        size: Optional[int] = os.path.getsize(file)
        with ZolvanFile(file) as stream:
            return _info_of(stream, size)
    position = None
    size = None
    if getattr(file, "seekable", lambda: False)():
        position = file.tell()
        size = file.seek(0, io.SEEK_END) - position
        file.seek(position)
    try:
        with ZolvanFile(file) as stream:
            return _info_of(stream, size)
    finally:
        if position is not None:
            file.seek(position)


def _info_of(stream: ZolvanFile, size: Optional[int]) -> ZolvanInfo:
    frames = stream.frames
    duration = frames / stream.samplerate
    bitrate = size * 8 / duration / 1000 if size is not None and duration > 0 else None
    return ZolvanInfo(stream.channels, stream.samplerate, frames, duration, bitrate)


def _samples(data: Any, channels: Optional[int] = None) -> np.ndarray:
    """``data`` as a (frames, channels) array of int16 or float32 for the
    encoder, after the checks."""
    array = np.asarray(data)
    if array.dtype not in (np.int16, np.float32, np.float64):
        raise TypeError(f"data must be an int16, float32 or float64 array, not {array.dtype.name}")
    if array.ndim == 1:
        array = array[:, np.newaxis]
    if array.ndim != 2:
        raise ValueError(f"data must have the shape (frames,) or (frames, channels), not {array.shape}")
    if not 1 <= array.shape[1] <= MAX_CHANNELS:
        raise ValueError(f"data must have 1 to {MAX_CHANNELS} channels, not {array.shape[1]}")
    if channels is not None and array.shape[1] != channels:
        raise ValueError(f"data must have {channels} channels, as the stream, not {array.shape[1]}")
    if array.dtype != np.int16:
        finite = np.isfinite(array)
        if not finite.all():
            frame, channel = np.argwhere(~finite)[0]
            raise ValueError(
                f"data holds {array[frame, channel]} at frame {frame}, channel {channel}: "
                "samples must be finite"
            )
        if array.dtype == np.float64:
            # Values beyond float32's range become infinite, which clips.
            with np.errstate(over="ignore"):
                array = array.astype(np.float32)
    return np.ascontiguousarray(array)


def _check_stream_settings(channels: int, samplerate: Any, bitrate: Any) -> tuple[int, int]:
    samplerate = _check_int("samplerate", samplerate)
    if not 1 <= samplerate <= 0xFFFFFFFF:
        raise ValueError(f"samplerate must lie in 1..4294967295 Hz, not {samplerate}")
    if bitrate is None:
        return samplerate, 0
    bitrate = _check_int("bitrate", bitrate)
    low, high = _zolvan.bitrate_range(channels, samplerate)
    if not low <= bitrate <= high:
        raise ValueError(
            f"bitrate {bitrate} is out of range for {channels} channels at {samplerate} Hz: "
            f"{low}..{high} kbit/s"
        )
    return samplerate, bitrate


class Encoder:
    """Codes a stream from arrays given in pieces of any size; bytes out.

    The first call's bytes begin with the stream's 13-byte header. ``frames``,
    when known, is the whole stream's length, which the header declares;
    otherwise it declares an unknown length, and :attr:`header` gives the
    header with the frames given, to write over the first 13 bytes once
    the stream is finished. The stream is byte for byte ``zolvan``'s for
    the same samples however the pieces cut them.
    """

    def __init__(
        self,
        samplerate: int,
        channels: int,
        bitrate: Optional[int] = None,
        tuned: bool = False,
        frames: Optional[int] = None,
    ) -> None:
        channels = _check_int("channels", channels)
        if not 1 <= channels <= MAX_CHANNELS:
            raise ValueError(f"channels must lie in 1..{MAX_CHANNELS}, not {channels}")
        samplerate, bitrate = _check_stream_settings(channels, samplerate, bitrate)
        count = _zolvan.UNKNOWN_LENGTH
        if frames is not None:
            frames = _check_int("frames", frames)
            if frames < 0:
                raise ValueError(f"frames must not be negative, not {frames}")
            # A count the header cannot hold is declared unknown.
            if frames * channels < _zolvan.UNKNOWN_LENGTH:
                count = frames * channels
        self.samplerate = samplerate
        self.channels = channels
        self._encoder = _zolvan.Encoder(channels, samplerate, count, bitrate, bool(tuned))
        self._header_due = True

    def write(self, data: Any) -> bytes:
        """Codes the frames of ``data`` ((frames,) or (frames, channels),
        int16 or float) and returns the bytes of the blocks they complete."""
        return self._write_samples(_samples(data, self.channels))

    def _write_samples(self, samples: np.ndarray) -> bytes:
        """Codes an array that _samples has prepared."""
        return self._with_header(self._encoder.write(samples))

    def finish(self, gapless: bool = True) -> bytes:
        """Codes the last, partial block and, with ``gapless``, one more
        block so that a reading gives back every frame given. Returns the
        last bytes; the encoder takes no more frames."""
        return self._with_header(self._encoder.finish(bool(gapless)))

    @property
    def header(self) -> bytes:
        """The stream's header declaring the frames given so far."""
        return self._encoder.final_header()

    def _with_header(self, out: bytes) -> bytes:
        if self._header_due:
            self._header_due = False
            return self._encoder.header() + out
        return out


class Decoder:
    """Decodes a stream given in pieces of any size; arrays out.

    Each :meth:`decode` returns the frames the bytes so far complete, as
    ``dtype``: the source's samples, the coding delay dropped and the end
    at the header's length, as :func:`read` gives them. Before the header
    is complete it returns an empty array and :attr:`channels` and
    :attr:`samplerate` are None.
    """

    def __init__(self, dtype: Any = "float64", always_2d: bool = False) -> None:
        self._dtype = _output_dtype(dtype)
        self._always_2d = bool(always_2d)
        self._decoder = _zolvan.Decoder()
        self._skip = BLOCK_FRAMES
        self._left: Optional[int] = None
        self.cut_short = False

    @property
    def channels(self) -> Optional[int]:
        return self._decoder.channels if self._decoder.has_header else None

    @property
    def samplerate(self) -> Optional[int]:
        return self._decoder.samplerate if self._decoder.has_header else None

    @property
    def frames(self) -> Optional[int]:
        """The length the header declares, None when unknown."""
        if not self._decoder.has_header or self._decoder.sample_count == _zolvan.UNKNOWN_LENGTH:
            return None
        return self._decoder.sample_count // self._decoder.channels

    def decode(self, data: Union[bytes, bytearray, memoryview]) -> np.ndarray:
        """Takes the next bytes of the stream and returns the frames they complete."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data must be bytes, bytearray or memoryview, not {type(data).__name__}")
        block = self._decoder.decode(data)
        if self._left is None and self._decoder.has_header:
            self._left = self.frames
        # The delay, then nothing past the declared length.
        drop = min(self._skip, len(block))
        self._skip -= drop
        block = block[drop:]
        if self._left is not None:
            block = block[: self._left]
            self._left -= len(block)
        return self._convert(block)

    def finish(self) -> None:
        """Ends the input. Raises ZolvanError when it ended inside the
        header; sets :attr:`cut_short` when a block was cut short (its
        frames are dropped, as zolvandec drops them)."""
        self.cut_short = self._decoder.finish()

    def _convert(self, block: np.ndarray) -> np.ndarray:
        if self._dtype == np.int16:
            out = block
        else:
            out = block.astype(self._dtype)
            out /= 32768
        if self._decoder.has_header:
            return _shape_output(out, self._always_2d)
        return out.reshape(0) if not self._always_2d else out


def write(
    file: FileArg,
    data: Any,
    samplerate: int,
    bitrate: Optional[int] = None,
    tuned: bool = False,
    gapless: bool = True,
) -> None:
    """Codes ``data`` ((frames,) or (frames, channels), 1 to 8 channels,
    int16 or float) into a stream written to ``file``, a path or a binary
    file object with ``write``. ``bitrate`` in kbit/s (None: the built-in
    rate), ``tuned`` for the tuned strategy, ``gapless`` so that a reading
    gives back exactly ``data``'s frames. Every argument is checked before
    the file is opened."""
    samples = _samples(data)
    channels = samples.shape[1]
    if not _is_path(file) and not hasattr(file, "write"):
        raise TypeError(f"file must be a path or a binary file object, not {type(file).__name__}")
    encoder = Encoder(samplerate, channels, bitrate=bitrate, tuned=tuned, frames=len(samples))
    if _is_path(file):
        with open(file, "wb") as out:
            _write_stream(out, encoder, samples, gapless)
    else:
        _write_stream(file, encoder, samples, gapless)


def _write_stream(out: BinaryIO, encoder: Encoder, samples: np.ndarray, gapless: bool) -> None:
    for first in range(0, len(samples), _WRITE_CHUNK_FRAMES):
        out.write(encoder._write_samples(samples[first : first + _WRITE_CHUNK_FRAMES]))
    out.write(encoder.finish(gapless))
