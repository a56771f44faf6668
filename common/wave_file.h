// Audio file library: RIFF/WAVE reading (integer PCM 8/16/24/32 bits and
// 32-bit float, optionally inside WAVE_FORMAT_EXTENSIBLE, delivered as signed
// 16-bit samples) and writing (canonical 44-byte header, sizes fixed at close,
// RF64 past 4 GiB, or written as unknown on an output that cannot seek
// back). The core works on byte-source and byte-sink hooks and never seeks
// while reading, so it parses memory buffers, files and pipes alike; every
// integer is assembled byte by byte, little-endian. A refused input comes with a WaveRefusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int WAVE_STAGING_BYTES = 512;
// Channels accepted in a WAVE_FORMAT_EXTENSIBLE file (and the usual
// max_channels of WaveReadOptions).
constexpr uint32_t WAVE_MAX_CHANNELS = 8;
// The size both fields get in a header written for an unknown length.
constexpr uint32_t WAVE_UNKNOWN_SIZE = 0xFFFFFFFF;

// Byte source: returns the number of bytes read (less at end or on error).
using WaveReadFn = size_t (*)(void* context, uint8_t* dest, size_t count);
// Byte sink: returns the number of bytes written.
using WaveWriteFn = size_t (*)(void* context, const uint8_t* src, size_t count);
// Moves to an absolute byte offset from the start: 1 on success, 0 on failure.
using WaveSeekFn = int (*)(void* context, uint32_t offset);
// Converters between the file's sample format and host samples
// (int16_t or float, as the table row says).
using WaveUnpackFn = void (*)(const uint8_t* src, void* dst, uint32_t count);
using WavePackFn = void (*)(const void* src, uint8_t* dst, uint32_t count);

struct WaveReader {
  WaveReadFn read = nullptr;
  void* context = nullptr;
  WaveUnpackFn unpack_to_float = nullptr;
  WaveUnpackFn unpack_to_16 = nullptr;
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;
  uint32_t bytes_per_sample = 0;
  uint32_t chunk_capacity = 0;
  uint32_t total_samples = 0;   // declared by the data chunk
  uint64_t position = 0;        // samples delivered so far
  uint8_t length_known = 1;     // 0: the data runs to the end of the input
  uint8_t extensible = 0;       // 1: the fmt chunk was WAVE_FORMAT_EXTENSIBLE
  uint16_t sample_format = 0;   // 1 integer PCM or 3 float, also inside WAVE_FORMAT_EXTENSIBLE
  uint8_t staging[WAVE_STAGING_BYTES] = {};
};

struct WaveWriter {
  WaveWriteFn write = nullptr;
  WaveSeekFn seek = nullptr;
  void* context = nullptr;
  WavePackFn pack_from_float = nullptr;
  WavePackFn pack_from_16 = nullptr;
  uint32_t channels = 0;
  uint32_t bits_per_sample = 0;
  uint32_t float_format = 0;
  uint32_t sample_rate = 0;
  uint64_t samples_written = 0;  // no limit: a streaming output may pass 2^32 samples
  uint32_t declared_samples = 0;
  uint32_t bytes_per_sample = 0;
  uint32_t chunk_capacity = 0;
  uint8_t length_unknown = 0;  // 1: header sizes written as unknown, never rewritten
  uint8_t staging[WAVE_STAGING_BYTES] = {};
};

// Stream buffer of an opened WAVE file: sixteen 4 KiB blocks per system
// call. Through the default buffer, writing a decoded file costs more time
// in the kernel than the decoding itself.
constexpr size_t WAVE_FILE_BUFFER_BYTES = 64 * 1024;

struct WaveFile {
  FILE* file = nullptr;
  char stream_buffer[WAVE_FILE_BUFFER_BYTES] = {};  // used by file until it is closed
  uint8_t borrowed = 0;  // 1: file belongs to the caller (standard input or output); flushed, not closed
  uint8_t is_writer = 0;
  WaveReader reader;
  WaveWriter writer;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t total_samples = 0;  // as declared; see length_known
  uint32_t frames = 0;
  uint32_t bits_per_sample = 0;
  uint8_t length_known = 1;    // 0: read to the end of the input; count with wave_reader_samples_read
  int read_error = 0;          // errno of a failed read of file (0: none); see wave_read_error
};

// ---- Status of the file-level operations ----

// What a file-level operation met. The library prints nothing; a program
// shows wave_status_text.
enum class WaveStatus {
  Ok,
  OutOfMemory,     // the WaveFile could not be allocated
  CannotOpen,      // the input cannot be opened
  NotWave,         // the input is not an acceptable WAVE file
  CannotCreate,    // the output cannot be created
  HeaderFailed,    // the output's header cannot be written
  FinalizeFailed,  // the pad byte, the size rewrite or the close of an output failed
};

// The console line of a status, without its newline ("" for Ok).
const char* wave_status_text(WaveStatus status);

// Why an input was refused: which field is unacceptable and what would be.
// The text is a short English phrase without the file name or a newline,
// e.g. "bits per sample 12: 8, 16, 24 or 32 (32 for float)".
enum class WaveReason {
  None,
  OutOfMemory,
  CannotOpen,            // "cannot open: <system error text>"
  NotRiff,               // no "RIFF" signature
  NotWave,               // a RIFF file of another form type
  RiffTooSmall,          // the RIFF size leaves no room for a chunk
  ChunkPastRiff,         // a chunk larger than the RIFF room left
  UnknownSize,           // a size written as unknown (0xFFFFFFFF) by a streaming writer
  SecondFmt,
  FmtTooShort,           // a fmt chunk under 16 bytes
  ZeroChannels,
  ZeroSampleRate,        // a fmt chunk declaring 0 Hz
  TooManyChannels,       // above WAVE_MAX_CHANNELS (extensible) or options.max_channels
  FormatTag,             // neither PCM (1), float (3) nor extensible (0xFFFE)
  ExtensibleNotEnabled,  // a usable WAVE_FORMAT_EXTENSIBLE file, options.extensible not set
  BitsPerSample,         // a bit depth the format does not have
  ExtensionTooShort,     // a WAVE_FORMAT_EXTENSIBLE fmt chunk under 40 bytes (extension under 22)
  ValidBits,             // valid bits per sample above the container's
  SubFormat,             // a sub-format GUID other than integer PCM or IEEE float
  DataBeforeFmt,
  NoData,                // no data chunk before the RIFF room or the input ran out
  Truncated,             // the input ends inside a chunk of the header
  ReadError,             // "cannot read: <system error text>" (status CannotOpen)
};

constexpr size_t WAVE_REFUSAL_TEXT_BYTES = 160;

struct WaveRefusal {
  WaveReason reason = WaveReason::None;
  char text[WAVE_REFUSAL_TEXT_BYTES] = {};  // "" for None
};

// Optional leniencies; a default-constructed value reads exactly as
// wave_open_read and the three-argument wave_parse_header do.
struct WaveReadOptions {
  // Accept WAVE_FORMAT_EXTENSIBLE (tag 0xFFFE) whose sub-format is integer
  // PCM or IEEE float with the bit depths of plain files, valid bits no more
  // than the container's, 1 to 8 channels; channels stay in the file's
  // order and the channel mask is not used.
  bool extensible = false;
  // For standard input: a data size written as unknown by a streaming
  // writer (0xFFFFFFFF as ffmpeg writes, 0x7FFFF000 as sox writes to a
  // pipe) or larger than the RIFF size leaves means "until the end of the
  // input". A data size larger than what follows ends at the end of the
  // input with or without this option.
  bool sizes_may_be_unknown = false;
  // Refuse more channels than this (TooManyChannels); 0 accepts any count
  // a plain fmt chunk declares.
  uint32_t max_channels = 0;
};

// ---- Reading ----

// Opens and parses a WAVE file, positioned at its first sample. On failure
// returns nullptr (nothing is left open) and sets *status to OutOfMemory,
// CannotOpen (also for a read error, such as a directory's) or NotWave; on
// success to Ok.
WaveFile* wave_open_read(const char* path, WaveStatus* status);
// The same with options; on failure also fills *why (why may be null).
WaveFile* wave_open_read(const char* path, const WaveReadOptions& options, WaveStatus* status,
                         WaveRefusal* why);
// Reads from an open stream the caller keeps (standard input): never seeks,
// skips chunks by reading them, and leaves the stream open at wave_close (and
// after a failure). The stream's buffering is left as it is.
WaveFile* wave_open_read_stream(FILE* stream, const WaveReadOptions& options, WaveStatus* status,
                                WaveRefusal* why);

// Walks the RIFF chunks up to the data chunk. 1 when a usable fmt chunk and
// the data chunk were found (the source is left at the first data byte),
// else 0. A fmt chunk declaring 0 channels or 0 Hz is refused.
[[nodiscard]] int wave_parse_header(WaveReader* reader, WaveReadFn read, void* context);
// The same with options; on failure also fills *why (why may be null).
[[nodiscard]] int wave_parse_header(WaveReader* reader, WaveReadFn read, void* context,
                                    const WaveReadOptions& options, WaveRefusal* why);

// Delivers up to count interleaved samples (all channels together) as signed
// 16-bit values, never past the declared data size (unless the length is
// unknown); fewer when the source ends early. Returns the number delivered.
uint32_t wave_read_samples(WaveReader* reader, int16_t* out, uint32_t count);

// The system's error number of a failed read of an opened file, 0 when
// every read succeeded: a short count from wave_read_samples is the end of
// the input only when this is 0. Reads on a non-blocking descriptor wait
// for data.
int wave_read_error(const WaveFile* file);

// Samples delivered so far, all channels together: the real count once the
// reading has ended, whatever the header declared.
uint64_t wave_reader_samples_read(const WaveReader* reader);

uint32_t wave_reader_channels(const WaveReader* reader);
uint32_t wave_reader_sample_rate(const WaveReader* reader);
uint32_t wave_reader_bits_per_sample(const WaveReader* reader);
uint32_t wave_reader_total_samples(const WaveReader* reader);

// ---- Writing ----

// Creates a 16-bit PCM WAVE file with a provisional header (0 samples); an
// output that cannot seek back (a FIFO, a socket, a device) gets the
// streaming header of wave_open_write_stream instead. On
// failure returns nullptr (a partly written regular file is removed) and
// sets *status to OutOfMemory, CannotCreate or HeaderFailed; on success to
// Ok.
WaveFile* wave_open_write(const char* path, uint32_t channels, uint32_t sample_rate, WaveStatus* status);

// Writes a 16-bit PCM WAVE file to an open stream the caller keeps
// (standard output). An output that can seek back (a regular file, not in
// append mode, at offset 0) gets the provisional header and the size
// rewrite of wave_open_write; any other (a pipe, a terminal) gets the header
// streaming writers use, both sizes WAVE_UNKNOWN_SIZE, never rewritten.
// wave_close flushes the stream and leaves it open. Statuses as
// wave_open_write.
WaveFile* wave_open_write_stream(FILE* stream, uint32_t channels, uint32_t sample_rate, WaveStatus* status);

[[nodiscard]] int wave_write_header(WaveWriter* writer, WaveWriteFn write, WaveSeekFn seek,
                                    void* context, uint32_t channels, uint32_t bits_per_sample,
                                    uint32_t float_format, uint32_t sample_rate,
                                    uint32_t declared_samples);
// The header for an unknown length: RIFF and data sizes WAVE_UNKNOWN_SIZE;
// wave_finalize then only writes the pad byte and never seeks.
[[nodiscard]] int wave_write_header_unknown_length(WaveWriter* writer, WaveWriteFn write, void* context,
                                                   uint32_t channels, uint32_t bits_per_sample,
                                                   uint32_t float_format, uint32_t sample_rate);

// Writes count interleaved 16-bit samples; returns the number written.
uint32_t wave_write_samples(WaveWriter* writer, const int16_t* samples, uint32_t count);

// Writes the pad byte and, when the count differs from the declared one
// (and the length was not written as unknown), rewrites the two size
// fields: with the sizes, or with WAVE_UNKNOWN_SIZE in both when the RIFF
// size passes 32 bits (ffmpeg then takes the data to the end of the file;
// wave_close goes on to rewrite a file as RF64). 1 on success, 0 on failure.
[[nodiscard]] int wave_finalize(WaveWriter* writer);

// Rewrites a finished file of the canonical 44-byte header and data_bytes
// of data (plus its pad byte) as RF64: the data moves 36 bytes on, in place,
// and an 80-byte header with a "ds64" chunk of the 64-bit sizes takes the
// header's place (RIFF and data size fields 0xFFFFFFFF). wave_close does it
// for a file whose data passes 4 GiB. 1 on success, 0 on a failed read or
// write (the file is then damaged).
[[nodiscard]] int wave_rewrite_as_rf64(FILE* stream, uint64_t data_bytes);

// ---- Both ----

// Finalizes a writer (a file past 4 GiB of data becoming RF64), closes the
// file (flushes a borrowed one) and releases the object, in every case. Returns FinalizeFailed when finalizing, closing
// or flushing a written file failed, else Ok (closing a reader, or nothing,
// always succeeds).
WaveStatus wave_close(WaveFile* file);
