// Audio file library: RIFF/WAVE reading (integer PCM 8/16/24/32 bits and
// 32-bit float, delivered as signed 16-bit samples) and writing (canonical
// 44-byte header, sizes fixed at close). The core works on byte-source and
// byte-sink hooks so it can parse memory buffers as well as files; every
// integer is assembled byte by byte, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int WAVE_STAGING_BYTES = 512;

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
  uint32_t total_samples = 0;
  uint32_t position = 0;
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
  uint32_t samples_written = 0;
  uint32_t declared_samples = 0;
  uint32_t bytes_per_sample = 0;
  uint32_t chunk_capacity = 0;
  uint8_t staging[WAVE_STAGING_BYTES] = {};
};

// Stream buffer of an opened WAVE file: sixteen 4 KiB blocks per system
// call. Through the default buffer, writing a decoded file costs more time
// in the kernel than the decoding itself.
constexpr size_t WAVE_FILE_BUFFER_BYTES = 64 * 1024;

struct WaveFile {
  FILE* file = nullptr;
  char stream_buffer[WAVE_FILE_BUFFER_BYTES] = {};  // used by file until it is closed
  uint8_t is_writer = 0;
  WaveReader reader;
  WaveWriter writer;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t total_samples = 0;
  uint32_t frames = 0;
  uint32_t bits_per_sample = 0;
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

// ---- Reading ----

// Opens and parses a WAVE file, positioned at its first sample. On failure
// returns nullptr (nothing is left open) and sets *status to OutOfMemory,
// CannotOpen or NotWave; on success to Ok.
WaveFile* wave_open_read(const char* path, WaveStatus* status);

// Walks the RIFF chunks up to the data chunk. 1 when a usable fmt chunk and
// the data chunk were found (the source is left at the first data byte),
// else 0. A fmt chunk declaring 0 channels is refused.
[[nodiscard]] int wave_parse_header(WaveReader* reader, WaveReadFn read, void* context);

// Delivers up to count interleaved samples (all channels together) as signed
// 16-bit values, never past the declared data size; fewer when the source
// ends early. Returns the number delivered.
uint32_t wave_read_samples(WaveReader* reader, int16_t* out, uint32_t count);

uint32_t wave_reader_channels(const WaveReader* reader);
uint32_t wave_reader_sample_rate(const WaveReader* reader);
uint32_t wave_reader_bits_per_sample(const WaveReader* reader);
uint32_t wave_reader_total_samples(const WaveReader* reader);

// ---- Writing ----

// Creates a 16-bit PCM WAVE file with a provisional header (0 samples). On
// failure returns nullptr (a partly written regular file is removed) and
// sets *status to OutOfMemory, CannotCreate or HeaderFailed; on success to
// Ok.
WaveFile* wave_open_write(const char* path, uint32_t channels, uint32_t sample_rate, WaveStatus* status);

[[nodiscard]] int wave_write_header(WaveWriter* writer, WaveWriteFn write, WaveSeekFn seek,
                                    void* context, uint32_t channels, uint32_t bits_per_sample,
                                    uint32_t float_format, uint32_t sample_rate,
                                    uint32_t declared_samples);

// Writes count interleaved 16-bit samples; returns the number written.
uint32_t wave_write_samples(WaveWriter* writer, const int16_t* samples, uint32_t count);

// Writes the pad byte and, when the count differs from the declared one,
// rewrites the two size fields. 1 on success, 0 on failure.
[[nodiscard]] int wave_finalize(WaveWriter* writer);

// ---- Both ----

// Finalizes a writer, closes the file and releases the object, in every
// case. Returns FinalizeFailed when finalizing or closing a written file
// failed, else Ok (closing a reader, or nothing, always succeeds).
WaveStatus wave_close(WaveFile* file);
