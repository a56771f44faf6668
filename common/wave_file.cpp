// Audio file library: a RIFF chunk walk that accepts integer PCM and 32-bit
// float WAVE data (plain or, on request, WAVE_FORMAT_EXTENSIBLE) and says
// why it refuses anything else, per-format converters chosen once at parse
// or set-up, and a writer that emits the canonical 44-byte header and fixes
// the two size fields when it is finalized, or writes them as unknown when
// its output cannot seek back. Integers are assembled and emitted byte by
// byte, little-endian; file streams are bound through the hooks.
#include "common/wave_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/stream_read.h"

#include "common/sample_convert.h"

namespace {

constexpr uint32_t SKIP_PIECE_BYTES = 256;   // scratch size when skipping chunk bodies
constexpr uint32_t CHUNK_HEADER_BYTES = 8;   // identifier + size
constexpr uint32_t FMT_FIELDS_BYTES = 16;    // tag .. bits per sample
// WAVE_FORMAT_EXTENSIBLE adds cbSize (2), valid bits (2), channel mask (4)
// and the sub-format GUID (16): a fmt chunk of at least 40 bytes.
constexpr uint32_t EXTENSION_BYTES = 24;
constexpr uint32_t EXTENSION_CB_SIZE = 22;   // the smallest cbSize carrying the GUID
constexpr uint32_t GUID_OFFSET = 8;          // in the extension
// A data size that sox writes when it cannot seek back to fix it.
constexpr uint32_t SOX_UNKNOWN_DATA_SIZE = 0x7FFFF000;
constexpr uint32_t RIFF_HEADER_REST = 36;    // RIFF size field value for D = 0
constexpr uint32_t RIFF_SIZE_OFFSET = 4;
constexpr uint32_t DATA_SIZE_OFFSET = 40;
// RF64: the 64-bit sizes go into a "ds64" chunk (8 + 28 bytes) right after
// the RIFF header, ahead of fmt: 80 header bytes where the canonical has 44.
constexpr uint32_t CANONICAL_HEADER_BYTES = 44;
constexpr uint32_t DS64_BODY_BYTES = 28;  // RIFF size, data size, sample count (64-bit), table length (32-bit)
constexpr uint32_t RF64_HEADER_BYTES = CANONICAL_HEADER_BYTES + CHUNK_HEADER_BYTES + DS64_BODY_BYTES;
constexpr size_t SHIFT_PIECE_BYTES = 1 << 20;  // the data moves in pieces of 1 MiB
constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_FLOAT = 3;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// The sub-format GUIDs of integer PCM and IEEE float share everything but
// their first field, which holds the plain format tag (here its 4 bytes as
// stored, little-endian).
constexpr uint8_t SUBFORMAT_GUID_TAIL[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                             0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr double SCALE_2_7 = 128.0;
constexpr double SCALE_2_15 = 32768.0;
constexpr double SCALE_2_23 = 8388608.0;
constexpr double SCALE_2_31 = 2147483648.0;

// ---- Little-endian fields ----

uint32_t get_le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t get_s24(const uint8_t* p) {
  int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                   static_cast<uint32_t>(p[2]) << 16);
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

float float_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t bits_from_float(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Truncates v toward zero and clamps it to lo..hi, NaN giving 0. The clamp
// is done in double so no out-of-range value reaches the integer conversion.
int64_t truncate_clamp(double v, int64_t lo, int64_t hi) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(v);
}

// ---- Reading converters (file bytes -> int16_t or float) ----

void unpack_u8_to_16(const uint8_t* src, void* dst, uint32_t count) {
  auto* out = static_cast<int16_t*>(dst);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>((src[i] - 128) * 256);
}

void unpack_u8_to_float(const uint8_t* src, void* dst, uint32_t count) {
  auto* out = static_cast<float*>(dst);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<float>((src[i] - 128) / SCALE_2_7);
}

void unpack_s16_to_16(const uint8_t* src, void* dst, uint32_t count) {
  // On a little-endian host the file's bytes are the samples' bytes.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, src, size_t{count} * 2);
    return;
  }
  auto* out = static_cast<int16_t*>(dst);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(get_le16(src + 2 * i));
}

void unpack_s16_to_float(const uint8_t* src, void* dst, uint32_t count) {
  auto* out = static_cast<float*>(dst);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(static_cast<int16_t>(get_le16(src + 2 * i)) / SCALE_2_15);
  }
}

void unpack_s24_to_16(const uint8_t* src, void* dst, uint32_t count) {
  auto* out = static_cast<int16_t*>(dst);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(get_s24(src + 3 * i) >> 8);
}

void unpack_s24_to_float(const uint8_t* src, void* dst, uint32_t count) {
  auto* out = static_cast<float*>(dst);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<float>(get_s24(src + 3 * i) / SCALE_2_23);
}

void unpack_s32_to_16(const uint8_t* src, void* dst, uint32_t count) {
  auto* out = static_cast<int16_t*>(dst);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = static_cast<int16_t>(static_cast<int32_t>(get_le32(src + 4 * i)) >> 16);
  }
}

void unpack_s32_to_float(const uint8_t* src, void* dst, uint32_t count) {
  auto* out = static_cast<float*>(dst);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(static_cast<int32_t>(get_le32(src + 4 * i)) / SCALE_2_31);
  }
}

// The conversion libzolvan also applies to float input (NaN reads as
// silence).
void unpack_f32_to_16(const uint8_t* src, void* dst, uint32_t count) {
  auto* out = static_cast<int16_t*>(dst);
  for (uint32_t i = 0; i < count; ++i) out[i] = sample16_from_float(float_from_bits(get_le32(src + 4 * i)));
}

void unpack_f32_to_float(const uint8_t* src, void* dst, uint32_t count) {
  auto* out = static_cast<float*>(dst);
  for (uint32_t i = 0; i < count; ++i) out[i] = float_from_bits(get_le32(src + 4 * i));
}

struct ReadFormat {
  uint16_t format_tag;
  uint16_t bits_per_sample;
  WaveUnpackFn to_16;
  WaveUnpackFn to_float;
};

constexpr ReadFormat READ_FORMATS[] = {
    {FORMAT_PCM, 8, unpack_u8_to_16, unpack_u8_to_float},
    {FORMAT_PCM, 16, unpack_s16_to_16, unpack_s16_to_float},
    {FORMAT_PCM, 24, unpack_s24_to_16, unpack_s24_to_float},
    {FORMAT_PCM, 32, unpack_s32_to_16, unpack_s32_to_float},
    {FORMAT_FLOAT, 32, unpack_f32_to_16, unpack_f32_to_float},
};

// ---- Writing converters (int16_t or float -> file bytes) ----

void pack_u8_from_16(const void* src, uint8_t* dst, uint32_t count) {
  const auto* in = static_cast<const int16_t*>(src);
  for (uint32_t i = 0; i < count; ++i) dst[i] = static_cast<uint8_t>((in[i] >> 8) + 128);
}

void pack_u8_from_float(const void* src, uint8_t* dst, uint32_t count) {
  const auto* in = static_cast<const float*>(src);
  for (uint32_t i = 0; i < count; ++i) {
    dst[i] = static_cast<uint8_t>(truncate_clamp(in[i] * SCALE_2_7, INT8_MIN, INT8_MAX) + 128);
  }
}

void pack_s16_from_16(const void* src, uint8_t* dst, uint32_t count) {
  // On a little-endian host the samples' bytes are the file's bytes.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, src, size_t{count} * 2);
    return;
  }
  const auto* in = static_cast<const int16_t*>(src);
  for (uint32_t i = 0; i < count; ++i) put_le16(dst + 2 * i, static_cast<uint16_t>(in[i]));
}

void pack_s16_from_float(const void* src, uint8_t* dst, uint32_t count) {
  const auto* in = static_cast<const float*>(src);
  for (uint32_t i = 0; i < count; ++i) {
    put_le16(dst + 2 * i, static_cast<uint16_t>(truncate_clamp(in[i] * SCALE_2_15, INT16_MIN, INT16_MAX)));
  }
}

void pack_s24_from_16(const void* src, uint8_t* dst, uint32_t count) {
  const auto* in = static_cast<const int16_t*>(src);
  for (uint32_t i = 0; i < count; ++i) {
    dst[3 * i] = 0;
    put_le16(dst + 3 * i + 1, static_cast<uint16_t>(in[i]));
  }
}

// Out-of-range input is clamped to the 24-bit range rather than wrapped.
void pack_s24_from_float(const void* src, uint8_t* dst, uint32_t count) {
  constexpr int64_t S24_MIN = -(int64_t{1} << 23);
  constexpr int64_t S24_MAX = (int64_t{1} << 23) - 1;
  const auto* in = static_cast<const float*>(src);
  for (uint32_t i = 0; i < count; ++i) {
    const auto v = static_cast<uint32_t>(truncate_clamp(in[i] * SCALE_2_23, S24_MIN, S24_MAX));
    dst[3 * i] = static_cast<uint8_t>(v);
    dst[3 * i + 1] = static_cast<uint8_t>(v >> 8);
    dst[3 * i + 2] = static_cast<uint8_t>(v >> 16);
  }
}

void pack_s32_from_16(const void* src, uint8_t* dst, uint32_t count) {
  const auto* in = static_cast<const int16_t*>(src);
  for (uint32_t i = 0; i < count; ++i) {
    dst[4 * i] = 0;
    dst[4 * i + 1] = 0;
    put_le16(dst + 4 * i + 2, static_cast<uint16_t>(in[i]));
  }
}

// Out-of-range input is clamped to the 32-bit range rather than wrapped.
void pack_s32_from_float(const void* src, uint8_t* dst, uint32_t count) {
  const auto* in = static_cast<const float*>(src);
  for (uint32_t i = 0; i < count; ++i) {
    put_le32(dst + 4 * i, static_cast<uint32_t>(truncate_clamp(in[i] * SCALE_2_31, INT32_MIN, INT32_MAX)));
  }
}

void pack_f32_from_16(const void* src, uint8_t* dst, uint32_t count) {
  const auto* in = static_cast<const int16_t*>(src);
  for (uint32_t i = 0; i < count; ++i) {
    put_le32(dst + 4 * i, bits_from_float(static_cast<float>(in[i] / SCALE_2_15)));
  }
}

void pack_f32_from_float(const void* src, uint8_t* dst, uint32_t count) {
  const auto* in = static_cast<const float*>(src);
  for (uint32_t i = 0; i < count; ++i) put_le32(dst + 4 * i, bits_from_float(in[i]));
}

struct WriteFormat {
  bool is_float;
  uint32_t bits_per_sample;
  WavePackFn from_16;
  WavePackFn from_float;
};

constexpr WriteFormat WRITE_FORMATS[] = {
    {false, 8, pack_u8_from_16, pack_u8_from_float},
    {false, 16, pack_s16_from_16, pack_s16_from_float},
    {false, 24, pack_s24_from_16, pack_s24_from_float},
    {false, 32, pack_s32_from_16, pack_s32_from_float},
    {true, 32, pack_f32_from_16, pack_f32_from_float},
};

// ---- Reading helpers ----

bool read_exact(const WaveReader* reader, uint8_t* dest, size_t count) {
  return reader->read(reader->context, dest, count) == count;
}

bool read_u16(const WaveReader* reader, uint16_t* value) {
  uint8_t b[2];
  if (!read_exact(reader, b, sizeof b)) return false;
  *value = static_cast<uint16_t>(get_le16(b));
  return true;
}

bool read_u32(const WaveReader* reader, uint32_t* value) {
  uint8_t b[4];
  if (!read_exact(reader, b, sizeof b)) return false;
  *value = get_le32(b);
  return true;
}

bool read_id(const WaveReader* reader, uint8_t id[4]) { return read_exact(reader, id, 4); }

bool id_is(const uint8_t id[4], const char* name) { return std::memcmp(id, name, 4) == 0; }

// ---- Refusals ----

// Fills *why (when given) and returns 0, so that a refusal is one statement.
[[gnu::format(printf, 3, 4)]] int refuse(WaveRefusal* why, WaveReason reason, const char* format, ...) {
  if (why) {
    why->reason = reason;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why->text, sizeof why->text, format, args);
    va_end(args);
  }
  return 0;
}

// A chunk identifier from the input, fit to print: bytes outside printable
// ASCII (and the quote) become '?'.
struct PrintableId {
  char text[5];
};

PrintableId printable_id(const uint8_t id[4]) {
  PrintableId p{};
  for (int i = 0; i < 4; ++i) {
    p.text[i] = id[i] >= 0x20 && id[i] < 0x7F && id[i] != '"' ? static_cast<char>(id[i]) : '?';
  }
  return p;
}

// Skips count bytes by reading them in pieces of at most 256 bytes; stops at
// the first short read. Returns the number of bytes consumed.
uint64_t wave_skip_bytes(WaveReadFn read, void* context, uint64_t count) {
  uint8_t scratch[SKIP_PIECE_BYTES];
  uint64_t skipped = 0;
  while (skipped < count) {
    const auto piece = static_cast<size_t>(std::min<uint64_t>(count - skipped, SKIP_PIECE_BYTES));
    const size_t got = read(context, scratch, piece);
    skipped += std::min(got, piece);
    if (got != piece) break;
  }
  return skipped;
}

// Reads the leading fields of a fmt chunk of chunk_size bytes (16, or 40
// with the WAVE_FORMAT_EXTENSIBLE extension), checks them and selects the
// converters. *used is set to the bytes read from the chunk.
bool parse_fmt_fields(WaveReader* reader, uint32_t chunk_size, const WaveReadOptions& options,
                      uint32_t* used, WaveRefusal* why) {
  *used = 0;
  if (!read_u16(reader, &reader->format_tag) || !read_u16(reader, &reader->channels) ||
      !read_u32(reader, &reader->sample_rate) || !read_u32(reader, &reader->byte_rate) ||
      !read_u16(reader, &reader->block_align) || !read_u16(reader, &reader->bits_per_sample)) {
    return refuse(why, WaveReason::Truncated, "the input ends inside the fmt chunk");
  }
  *used = FMT_FIELDS_BYTES;
  // Frames are total samples / channels: a file without channels is refused.
  if (reader->channels == 0) return refuse(why, WaveReason::ZeroChannels, "0 channels");
  // Durations divide by the rate: a file without one is refused.
  if (reader->sample_rate == 0) return refuse(why, WaveReason::ZeroSampleRate, "sample rate 0 Hz");

  const bool extensible = reader->format_tag == FORMAT_EXTENSIBLE;
  uint16_t sample_tag = reader->format_tag;
  if (extensible) {
    // The extension is checked in full, so that a file refused only for
    // want of options.extensible is one the option would accept.
    if (chunk_size < FMT_FIELDS_BYTES + EXTENSION_BYTES) {
      return refuse(why, WaveReason::ExtensionTooShort,
                    "WAVE_FORMAT_EXTENSIBLE fmt chunk of %u bytes: at least %u", chunk_size,
                    FMT_FIELDS_BYTES + EXTENSION_BYTES);
    }
    uint8_t ext[EXTENSION_BYTES];
    if (!read_exact(reader, ext, sizeof ext)) {
      return refuse(why, WaveReason::Truncated, "the input ends inside the fmt chunk");
    }
    *used += EXTENSION_BYTES;
    const uint32_t cb_size = get_le16(ext);
    const uint32_t valid_bits = get_le16(ext + 2);
    const uint8_t* guid = ext + GUID_OFFSET;
    if (cb_size < EXTENSION_CB_SIZE) {
      return refuse(why, WaveReason::ExtensionTooShort, "WAVE_FORMAT_EXTENSIBLE extension of %u bytes: at least %u",
                    cb_size, EXTENSION_CB_SIZE);
    }
    const uint32_t guid_tag = get_le32(guid);
    if ((guid_tag != FORMAT_PCM && guid_tag != FORMAT_FLOAT) ||
        std::memcmp(guid + 4, SUBFORMAT_GUID_TAIL, sizeof SUBFORMAT_GUID_TAIL) != 0) {
      return refuse(why, WaveReason::SubFormat,
                    "sub-format GUID %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X is not integer PCM "
                    "or IEEE float",
                    guid_tag, get_le16(guid + 4), get_le16(guid + 6), guid[8], guid[9], guid[10], guid[11],
                    guid[12], guid[13], guid[14], guid[15]);
    }
    sample_tag = static_cast<uint16_t>(guid_tag);
    // A valid-bits field of 0, which some writers leave, stands for all of them.
    if (valid_bits > reader->bits_per_sample) {
      return refuse(why, WaveReason::ValidBits, "valid bits per sample %u exceed the container's %u", valid_bits,
                    static_cast<uint32_t>(reader->bits_per_sample));
    }
    if (reader->channels > WAVE_MAX_CHANNELS) {
      return refuse(why, WaveReason::TooManyChannels, "%u channels: 1 to %u",
                    static_cast<uint32_t>(reader->channels), WAVE_MAX_CHANNELS);
    }
  }
  if (options.max_channels != 0 && reader->channels > options.max_channels) {
    return refuse(why, WaveReason::TooManyChannels, "%u channels: 1 to %u", static_cast<uint32_t>(reader->channels),
                  options.max_channels);
  }
  if (sample_tag != FORMAT_PCM && sample_tag != FORMAT_FLOAT) {
    return refuse(why, WaveReason::FormatTag, "format tag 0x%04X is not PCM (1) or float (3)",
                  static_cast<uint32_t>(sample_tag));
  }
  const ReadFormat* format = nullptr;
  for (const ReadFormat& f : READ_FORMATS) {
    if (f.format_tag == sample_tag && f.bits_per_sample == reader->bits_per_sample) format = &f;
  }
  if (!format) {
    return refuse(why, WaveReason::BitsPerSample, "bits per sample %u: 8, 16, 24 or 32 (32 for float)",
                  static_cast<uint32_t>(reader->bits_per_sample));
  }
  if (extensible && !options.extensible) {
    return refuse(why, WaveReason::ExtensibleNotEnabled,
                  "format tag 0xFFFE (WAVE_FORMAT_EXTENSIBLE) is not plain PCM or float");
  }
  reader->extensible = extensible ? 1 : 0;
  reader->sample_format = sample_tag;
  reader->bytes_per_sample = reader->bits_per_sample / 8u;
  reader->chunk_capacity = WAVE_STAGING_BYTES / reader->bytes_per_sample;
  reader->unpack_to_16 = format->to_16;
  reader->unpack_to_float = format->to_float;
  return true;
}

// ---- Writing helpers ----

bool write_exact(const WaveWriter* writer, const uint8_t* src, size_t count) {
  return writer->write(writer->context, src, count) == count;
}

bool write_u16(const WaveWriter* writer, uint32_t value) {
  uint8_t b[2];
  put_le16(b, value);
  return write_exact(writer, b, sizeof b);
}

bool write_u32(const WaveWriter* writer, uint32_t value) {
  uint8_t b[4];
  put_le32(b, value);
  return write_exact(writer, b, sizeof b);
}

bool write_id(const WaveWriter* writer, const char* id) {
  return write_exact(writer, reinterpret_cast<const uint8_t*>(id), 4);
}

// RIFF size for D data bytes: 36 + D, plus the pad byte when D is odd. The
// field holds 32 bits; sizes are computed in 64 bits and stored as their low
// 32 bits (wave_finalize writes unknown sizes instead of wrapped ones).
uint32_t riff_size_field(uint64_t data_bytes) {
  return static_cast<uint32_t>(RIFF_HEADER_REST + data_bytes + (data_bytes & 1));
}

// ---- File-level hooks ----

// The context is the WaveFile: its first read error is kept for
// wave_read_error.
size_t file_read(void* context, uint8_t* dest, size_t count) {
  auto* file = static_cast<WaveFile*>(context);
  const size_t got = stream_read(file->file, dest, count);
  if (got < count && std::ferror(file->file) && file->read_error == 0) file->read_error = errno != 0 ? errno : EIO;
  return got;
}

size_t file_write(void* context, const uint8_t* src, size_t count) {
  return std::fwrite(src, 1, count, static_cast<FILE*>(context));
}

// Best effort: without the larger buffer the file still works, only slower.
void enlarge_file_buffer(WaveFile* file) {
  std::setvbuf(file->file, file->stream_buffer, _IOFBF, sizeof file->stream_buffer);
}

int file_seek(void* context, uint32_t offset) {
  return std::fseek(static_cast<FILE*>(context), static_cast<long>(offset), SEEK_SET) == 0 ? 1 : 0;
}


// After a failed set-up the half-written output is removed, but only when it
// is a regular file (never a device such as /dev/null); through a symbolic
// link, the file it names is the one written and removed.
void discard_output(FILE* stream, const char* path) {
  struct stat st;
  const bool regular = fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
  std::fclose(stream);
  if (!regular) return;
  char resolved[PATH_MAX];
  std::remove(realpath(path, resolved) ? resolved : path);
}

// The size rewrite at close needs a regular file that takes writes where it
// seeks (not in append mode) and whose header starts at offset 0.
bool can_seek_back(FILE* stream) {
  const int fd = fileno(stream);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return false;
  return ftello(stream) == 0;
}

}  // namespace

// ---- Reading ----

int wave_parse_header(WaveReader* reader, WaveReadFn read, void* context) {
  return wave_parse_header(reader, read, context, WaveReadOptions{}, nullptr);
}

int wave_parse_header(WaveReader* reader, WaveReadFn read, void* context, const WaveReadOptions& options,
                      WaveRefusal* why) {
  if (why) *why = WaveRefusal{};
  if (!reader || !read) return refuse(why, WaveReason::Truncated, "no input");
  // Start from a clean reader so a failed parse delivers no samples.
  *reader = WaveReader{};
  reader->read = read;
  reader->context = context;
  bool fmt_seen = false;

  uint8_t id[4];
  uint32_t riff_size = 0;
  const size_t first = read(context, id, sizeof id);
  if (first == 0) return refuse(why, WaveReason::Truncated, "the input is empty");
  if (std::memcmp(id, "RIFF", std::min(first, sizeof id)) != 0) {
    return refuse(why, WaveReason::NotRiff, "not a RIFF file");
  }
  if (first != sizeof id) return refuse(why, WaveReason::Truncated, "the input ends inside the RIFF header");
  if (!read_u32(reader, &riff_size) || !read_id(reader, id)) {
    return refuse(why, WaveReason::Truncated, "the input ends inside the RIFF header");
  }
  if (!id_is(id, "WAVE")) {
    return refuse(why, WaveReason::NotWave, "a RIFF file of form \"%s\", not \"WAVE\"", printable_id(id).text);
  }
  // sox writes the RIFF size as 36 + the data size, which wraps to a small
  // value when the data size is written as unknown (0xFFFFFFFC for 4-byte
  // frames). With unknown sizes allowed, a RIFF size too small for a fmt
  // and a data chunk is taken as unknown too.
  if (options.sizes_may_be_unknown && riff_size < RIFF_HEADER_REST) riff_size = WAVE_UNKNOWN_SIZE;
  if (riff_size < 4 || riff_size - 4 < CHUNK_HEADER_BYTES) {
    return refuse(why, WaveReason::RiffTooSmall, "RIFF size %u leaves no room for a chunk", riff_size);
  }

  // Bytes of the RIFF body accounted for; 64-bit so that a pad byte past the
  // declared size cannot wrap the room left.
  uint64_t consumed = 4;
  const char* last_chunk = "RIFF header";
  for (;;) {
    uint32_t chunk_size = 0;
    const size_t got = read(context, id, sizeof id);
    if (got == 0) return refuse(why, WaveReason::NoData, "no data chunk (the input ends after the %s)", last_chunk);
    if (got != sizeof id || !read_u32(reader, &chunk_size)) {
      return refuse(why, WaveReason::Truncated, "the input ends inside a chunk header");
    }
    consumed += CHUNK_HEADER_BYTES;
    const PrintableId name = printable_id(id);
    const bool is_data = id_is(id, "data");
    const bool past_riff = consumed > riff_size || chunk_size > riff_size - consumed;
    if (is_data && fmt_seen && options.sizes_may_be_unknown &&
        (past_riff || chunk_size == WAVE_UNKNOWN_SIZE || chunk_size == SOX_UNKNOWN_DATA_SIZE)) {
      // Written by a streaming writer that could not seek back: the samples
      // run to the end of the input.
      reader->total_samples = chunk_size / reader->bytes_per_sample;
      reader->length_known = 0;
      reader->position = 0;
      return 1;
    }
    // Every chunk, the data chunk included, must lie inside the RIFF size.
    if (past_riff) {
      if (chunk_size == WAVE_UNKNOWN_SIZE) {
        return refuse(why, WaveReason::UnknownSize,
                      "\"%s\" chunk size written as unknown (0xFFFFFFFF), as streaming writers do", name.text);
      }
      return refuse(why, WaveReason::ChunkPastRiff,
                    "\"%s\" chunk of %u bytes is larger than the %llu bytes the RIFF size leaves", name.text,
                    chunk_size, static_cast<unsigned long long>(consumed > riff_size ? 0 : riff_size - consumed));
    }
    const uint64_t padded = uint64_t{chunk_size} + (chunk_size & 1u);

    if (id_is(id, "fmt ")) {
      if (fmt_seen) return refuse(why, WaveReason::SecondFmt, "a second fmt chunk");
      if (chunk_size < FMT_FIELDS_BYTES) {
        return refuse(why, WaveReason::FmtTooShort, "fmt chunk of %u bytes: at least %u", chunk_size,
                      FMT_FIELDS_BYTES);
      }
      uint32_t used = 0;
      if (!parse_fmt_fields(reader, chunk_size, options, &used, why)) return 0;
      const uint64_t rest = padded - used;
      if (wave_skip_bytes(read, context, rest) != rest) {
        return refuse(why, WaveReason::Truncated, "the input ends inside the fmt chunk");
      }
      consumed += padded;
      fmt_seen = true;
      last_chunk = "fmt chunk";
    } else if (is_data) {
      if (!fmt_seen) return refuse(why, WaveReason::DataBeforeFmt, "data chunk before the fmt chunk");
      reader->total_samples = chunk_size / reader->bytes_per_sample;
      reader->position = 0;
      return 1;
    } else {
      const uint64_t skipped = wave_skip_bytes(read, context, padded);
      if (skipped != padded) {
        return refuse(why, WaveReason::Truncated, "the input ends inside the \"%s\" chunk", name.text);
      }
      consumed += skipped;
      last_chunk = "last chunk";
    }
    // No room left for another chunk header.
    if (consumed > riff_size || riff_size - consumed < CHUNK_HEADER_BYTES) {
      return refuse(why, WaveReason::NoData, "no data chunk within the RIFF size (%u bytes)", riff_size);
    }
  }
}

uint32_t wave_read_samples(WaveReader* reader, int16_t* out, uint32_t count) {
  if (!reader || !out || !reader->read || !reader->unpack_to_16 || reader->bytes_per_sample == 0 ||
      reader->chunk_capacity == 0 ||
      reader->chunk_capacity > WAVE_STAGING_BYTES / reader->bytes_per_sample ||
      (reader->length_known && reader->position >= reader->total_samples)) {
    return 0;
  }
  if (reader->length_known) {
    count = static_cast<uint32_t>(std::min<uint64_t>(count, reader->total_samples - reader->position));
  }
  if (count == 0) return 0;

  uint32_t delivered = 0;
  for (;;) {
    const uint32_t n = std::min(count - delivered, reader->chunk_capacity);
    const size_t want = size_t{n} * reader->bytes_per_sample;
    const size_t bytes = std::min(reader->read(reader->context, reader->staging, want), want);
    // A trailing partial sample is dropped.
    const auto got = static_cast<uint32_t>(bytes / reader->bytes_per_sample);
    if (got > 0) {
      reader->unpack_to_16(reader->staging, out + delivered, got);
      delivered += got;
    }
    if (got != n || delivered >= count) break;
  }
  reader->position += delivered;
  return delivered;
}

int wave_read_error(const WaveFile* file) { return file ? file->read_error : 0; }

uint64_t wave_reader_samples_read(const WaveReader* reader) { return reader->position; }

uint32_t wave_reader_channels(const WaveReader* reader) { return reader->channels; }
uint32_t wave_reader_sample_rate(const WaveReader* reader) { return reader->sample_rate; }
uint32_t wave_reader_bits_per_sample(const WaveReader* reader) { return reader->bits_per_sample; }
uint32_t wave_reader_total_samples(const WaveReader* reader) { return reader->total_samples; }

namespace {

// Parses the header of file->file and fills the object; on failure releases
// the object (closing the stream unless it is borrowed) and returns nullptr.
WaveFile* finish_open_read(WaveFile* file, const WaveReadOptions& options, WaveStatus* status, WaveRefusal* why) {
  if (!wave_parse_header(&file->reader, file_read, file, options, why)) {
    *status = WaveStatus::NotWave;
    // A failed read (a directory's, a disk's) is no verdict on the format.
    if (file->read_error != 0) {
      *status = WaveStatus::CannotOpen;
      refuse(why, WaveReason::ReadError, "cannot read: %s", std::strerror(file->read_error));
    }
    if (!file->borrowed) std::fclose(file->file);
    delete file;
    return nullptr;
  }
  file->channels = wave_reader_channels(&file->reader);
  file->sample_rate = wave_reader_sample_rate(&file->reader);
  file->bits_per_sample = wave_reader_bits_per_sample(&file->reader);
  file->total_samples = wave_reader_total_samples(&file->reader);
  file->frames = file->total_samples / file->channels;  // channels >= 1: the parser refuses 0
  file->length_known = file->reader.length_known;
  file->is_writer = 0;
  *status = WaveStatus::Ok;
  return file;
}

}  // namespace

WaveFile* wave_open_read(const char* path, WaveStatus* status) {
  return wave_open_read(path, WaveReadOptions{}, status, nullptr);
}

WaveFile* wave_open_read(const char* path, const WaveReadOptions& options, WaveStatus* status, WaveRefusal* why) {
  if (why) *why = WaveRefusal{};
  auto* file = new (std::nothrow) WaveFile();
  if (!file) {
    *status = WaveStatus::OutOfMemory;
    refuse(why, WaveReason::OutOfMemory, "out of memory");
    return nullptr;
  }
  errno = 0;
  file->file = path ? std::fopen(path, "rb") : nullptr;
  if (!file->file) {
    const int error = errno;
    *status = WaveStatus::CannotOpen;
    refuse(why, WaveReason::CannotOpen, "cannot open: %s", error != 0 ? std::strerror(error) : "no file name");
    delete file;
    return nullptr;
  }
  enlarge_file_buffer(file);
  return finish_open_read(file, options, status, why);
}

WaveFile* wave_open_read_stream(FILE* stream, const WaveReadOptions& options, WaveStatus* status,
                                WaveRefusal* why) {
  if (why) *why = WaveRefusal{};
  if (!stream) {
    *status = WaveStatus::CannotOpen;
    refuse(why, WaveReason::CannotOpen, "cannot open: no stream");
    return nullptr;
  }
  auto* file = new (std::nothrow) WaveFile();
  if (!file) {
    *status = WaveStatus::OutOfMemory;
    refuse(why, WaveReason::OutOfMemory, "out of memory");
    return nullptr;
  }
  file->file = stream;
  file->borrowed = 1;
  return finish_open_read(file, options, status, why);
}

// ---- Writing ----

namespace {

// Sets the writer up and writes the 44 header bytes with the given RIFF and
// data size fields.
int write_header_with_sizes(WaveWriter* writer, WaveWriteFn write, WaveSeekFn seek, void* context,
                            uint32_t channels, uint32_t bits_per_sample, uint32_t float_format,
                            uint32_t sample_rate, uint32_t declared_samples, bool length_unknown) {
  *writer = WaveWriter{};
  writer->write = write;
  writer->seek = seek;
  writer->context = context;
  writer->channels = channels;
  writer->bits_per_sample = bits_per_sample;
  writer->float_format = float_format;
  writer->sample_rate = sample_rate;
  writer->bytes_per_sample = bits_per_sample / 8u;
  // A WAVE file of 0 Hz is never written: no reader could play it.
  if (writer->bytes_per_sample == 0 || sample_rate == 0) return 0;
  writer->chunk_capacity = WAVE_STAGING_BYTES / writer->bytes_per_sample;
  writer->declared_samples = declared_samples;

  const WriteFormat* format = nullptr;
  for (const WriteFormat& f : WRITE_FORMATS) {
    if (f.is_float == (float_format != 0) && f.bits_per_sample == bits_per_sample) format = &f;
  }
  if (!format) return 0;
  writer->pack_from_16 = format->from_16;
  writer->pack_from_float = format->from_float;

  // Header fields are 32 or 16 bits wide: computed wider, stored as their low bits.
  const uint64_t data_bytes = uint64_t{writer->bytes_per_sample} * declared_samples;
  const uint32_t riff_field = length_unknown ? WAVE_UNKNOWN_SIZE : riff_size_field(data_bytes);
  const uint32_t data_field = length_unknown ? WAVE_UNKNOWN_SIZE : static_cast<uint32_t>(data_bytes);
  writer->length_unknown = length_unknown ? 1 : 0;
  const auto byte_rate = static_cast<uint32_t>(uint64_t{writer->bytes_per_sample} * channels * sample_rate);
  const auto block_align = static_cast<uint16_t>(writer->bytes_per_sample * channels);
  const bool ok = write_id(writer, "RIFF") && write_u32(writer, riff_field) &&
                  write_id(writer, "WAVE") && write_id(writer, "fmt ") &&
                  write_u32(writer, FMT_FIELDS_BYTES) &&
                  write_u16(writer, float_format ? FORMAT_FLOAT : FORMAT_PCM) &&
                  write_u16(writer, channels) && write_u32(writer, sample_rate) &&
                  write_u32(writer, byte_rate) && write_u16(writer, block_align) &&
                  write_u16(writer, bits_per_sample) && write_id(writer, "data") && write_u32(writer, data_field);
  if (!ok) return 0;
  writer->samples_written = 0;
  return 1;
}

}  // namespace

int wave_write_header(WaveWriter* writer, WaveWriteFn write, WaveSeekFn seek, void* context,
                      uint32_t channels, uint32_t bits_per_sample, uint32_t float_format,
                      uint32_t sample_rate, uint32_t declared_samples) {
  if (!writer || !write || !seek) return 0;
  return write_header_with_sizes(writer, write, seek, context, channels, bits_per_sample, float_format,
                                 sample_rate, declared_samples, false);
}

int wave_write_header_unknown_length(WaveWriter* writer, WaveWriteFn write, void* context, uint32_t channels,
                                     uint32_t bits_per_sample, uint32_t float_format, uint32_t sample_rate) {
  if (!writer || !write) return 0;
  return write_header_with_sizes(writer, write, nullptr, context, channels, bits_per_sample, float_format,
                                 sample_rate, 0, true);
}

uint32_t wave_write_samples(WaveWriter* writer, const int16_t* samples, uint32_t count) {
  if (!writer || !samples || !writer->write || !writer->pack_from_16 || writer->bytes_per_sample == 0 ||
      writer->chunk_capacity == 0 || writer->chunk_capacity > WAVE_STAGING_BYTES / writer->bytes_per_sample) {
    return 0;
  }
  uint32_t written = 0;
  if (std::endian::native == std::endian::little && writer->pack_from_16 == pack_s16_from_16) {
    // The samples' bytes are the file's bytes: one write, no staging copies.
    const size_t want = size_t{count} * 2;
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
    written = static_cast<uint32_t>(std::min(writer->write(writer->context, bytes, want), want) / 2);
    writer->samples_written += written;
    return written;
  }
  while (written < count) {
    const uint32_t n = std::min(count - written, writer->chunk_capacity);
    writer->pack_from_16(samples + written, writer->staging, n);
    const size_t want = size_t{n} * writer->bytes_per_sample;
    const size_t bytes = std::min(writer->write(writer->context, writer->staging, want), want);
    const auto got = static_cast<uint32_t>(bytes / writer->bytes_per_sample);
    written += got;
    if (got != n) break;
  }
  writer->samples_written += written;
  return written;
}

int wave_finalize(WaveWriter* writer) {
  if (!writer || !writer->write || (!writer->seek && !writer->length_unknown)) return 0;
  const uint64_t data_bytes = uint64_t{writer->bytes_per_sample} * writer->samples_written;
  if (data_bytes & 1) {
    const uint8_t pad = 0;
    if (!write_exact(writer, &pad, 1)) return 0;
  }
  // Sizes written as unknown stay so: the reader goes to the end of the data.
  if (writer->length_unknown) return 1;
  if (writer->samples_written == writer->declared_samples) return 1;
  // Past 4 GiB the sizes do not fit their fields: both say "unknown", as a
  // streaming writer's do, and readers take the data to the end of the file.
  const bool fits = RIFF_HEADER_REST + data_bytes + (data_bytes & 1) <= UINT32_MAX;
  const uint32_t riff_field = fits ? riff_size_field(data_bytes) : WAVE_UNKNOWN_SIZE;
  const uint32_t data_field = fits ? static_cast<uint32_t>(data_bytes) : WAVE_UNKNOWN_SIZE;
  if (!writer->seek(writer->context, RIFF_SIZE_OFFSET) || !write_u32(writer, riff_field) ||
      !writer->seek(writer->context, DATA_SIZE_OFFSET) || !write_u32(writer, data_field)) {
    return 0;
  }
  return 1;
}

WaveFile* wave_open_write(const char* path, uint32_t channels, uint32_t sample_rate, WaveStatus* status) {
  auto* file = new (std::nothrow) WaveFile();
  if (!file) {
    *status = WaveStatus::OutOfMemory;
    return nullptr;
  }
  file->file = path ? std::fopen(path, "wb") : nullptr;
  if (!file->file) {
    *status = WaveStatus::CannotCreate;
    delete file;
    return nullptr;
  }
  enlarge_file_buffer(file);
  // A FIFO or a socket cannot take the size rewrite: its reader gets the
  // streaming header, as on standard output.
  const bool ok = can_seek_back(file->file)
                      ? wave_write_header(&file->writer, file_write, file_seek, file->file, channels, 16, 0,
                                          sample_rate, 0)
                      : wave_write_header_unknown_length(&file->writer, file_write, file->file, channels, 16, 0,
                                                         sample_rate);
  if (!ok) {
    *status = WaveStatus::HeaderFailed;
    discard_output(file->file, path);
    delete file;
    return nullptr;
  }
  file->is_writer = 1;
  *status = WaveStatus::Ok;
  return file;
}

WaveFile* wave_open_write_stream(FILE* stream, uint32_t channels, uint32_t sample_rate, WaveStatus* status) {
  if (!stream) {
    *status = WaveStatus::CannotCreate;
    return nullptr;
  }
  auto* file = new (std::nothrow) WaveFile();
  if (!file) {
    *status = WaveStatus::OutOfMemory;
    return nullptr;
  }
  file->file = stream;
  file->borrowed = 1;
  WaveWriter* writer = &file->writer;
  const bool ok = can_seek_back(stream)
                      ? wave_write_header(writer, file_write, file_seek, stream, channels, 16, 0, sample_rate, 0)
                      : wave_write_header_unknown_length(writer, file_write, stream, channels, 16, 0, sample_rate);
  if (!ok) {
    // The stream is the caller's: nothing is removed or closed.
    *status = WaveStatus::HeaderFailed;
    delete file;
    return nullptr;
  }
  file->is_writer = 1;
  *status = WaveStatus::Ok;
  return file;
}

// ---- Both ----

const char* wave_status_text(WaveStatus status) {
  switch (status) {
    case WaveStatus::Ok: return "";
    case WaveStatus::OutOfMemory: return "Error : Out of memory.";
    case WaveStatus::CannotOpen: return "Error opening file handle";
    case WaveStatus::NotWave: return "Error parsing input file";
    case WaveStatus::CannotCreate: return "Error creating output file handle.";
    case WaveStatus::HeaderFailed: return "Error opening output file";
    case WaveStatus::FinalizeFailed: return "Error finalizing output file";
  }
  return "";
}

namespace {

// Moves the data on and writes the RF64 header; reads through read_fd,
// writes through fd.
int shift_into_rf64(int read_fd, int fd, uint64_t data_bytes) {
  uint8_t header[RF64_HEADER_BYTES] = {};
  if (pread(read_fd, header, CANONICAL_HEADER_BYTES, 0) != CANONICAL_HEADER_BYTES) return 0;
  const uint32_t block_align = get_le16(header + 32);
  // The data (and its pad byte) moves on by the ds64 chunk, last piece first
  // so that nothing is overwritten before it is read.
  std::vector<uint8_t> piece(SHIFT_PIECE_BYTES);
  constexpr uint32_t SHIFT = RF64_HEADER_BYTES - CANONICAL_HEADER_BYTES;
  const uint64_t stored = data_bytes + (data_bytes & 1);
  for (uint64_t end = stored; end > 0;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(end, SHIFT_PIECE_BYTES));
    end -= n;
    const auto from = static_cast<off_t>(CANONICAL_HEADER_BYTES + end);
    if (pread(read_fd, piece.data(), n, from) != static_cast<ssize_t>(n) ||
        pwrite(fd, piece.data(), n, from + SHIFT) != static_cast<ssize_t>(n)) {
      return 0;
    }
  }
  // "RF64" <unknown> "WAVE", "ds64" with the true sizes, the fmt chunk as it
  // was, "data" <unknown>.
  uint8_t rf64[RF64_HEADER_BYTES];
  std::memcpy(rf64, "RF64", 4);
  put_le32(rf64 + 4, WAVE_UNKNOWN_SIZE);
  std::memcpy(rf64 + 8, "WAVE", 4);
  std::memcpy(rf64 + 12, "ds64", 4);
  put_le32(rf64 + 16, DS64_BODY_BYTES);
  const uint64_t riff_size = RF64_HEADER_BYTES - CHUNK_HEADER_BYTES + stored;
  const uint64_t frames = block_align != 0 ? data_bytes / block_align : 0;
  for (int i = 0; i < 2; ++i) {
    put_le32(rf64 + 20 + 4 * i, static_cast<uint32_t>(riff_size >> (32 * i)));
    put_le32(rf64 + 28 + 4 * i, static_cast<uint32_t>(data_bytes >> (32 * i)));
    put_le32(rf64 + 36 + 4 * i, static_cast<uint32_t>(frames >> (32 * i)));
  }
  put_le32(rf64 + 44, 0);  // no table of other chunk sizes
  std::memcpy(rf64 + 48, header + 12, 24);  // "fmt ", 16 and its fields
  std::memcpy(rf64 + 72, "data", 4);
  put_le32(rf64 + 76, WAVE_UNKNOWN_SIZE);
  return pwrite(fd, rf64, sizeof rf64, 0) == static_cast<ssize_t>(sizeof rf64) ? 1 : 0;
}

}  // namespace

int wave_rewrite_as_rf64(FILE* stream, uint64_t data_bytes) {
  if (!stream || std::fflush(stream) != 0) return 0;
  const int fd = fileno(stream);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return 0;
  if ((flags & O_ACCMODE) != O_WRONLY) return shift_into_rf64(fd, fd, data_bytes);
  // An output opened for writing only is read through a second descriptor
  // on the same file.
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const int read_fd = open(name.c_str(), O_RDONLY);
  if (read_fd < 0) return 0;
  const int result = shift_into_rf64(read_fd, fd, data_bytes);
  close(read_fd);
  return result;
}

// Closing nothing (a null object) is not a failure.
WaveStatus wave_close(WaveFile* file) {
  if (!file) return WaveStatus::Ok;
  bool ok = true;
  const bool writer = file->is_writer != 0;
  if (writer && !wave_finalize(&file->writer)) ok = false;
  // A file whose data passed 4 GiB becomes RF64, which readers take in
  // full; the hooks' unknown sizes are the fallback when that fails.
  if (writer && ok && !file->writer.length_unknown && file->file) {
    const uint64_t data_bytes = uint64_t{file->writer.bytes_per_sample} * file->writer.samples_written;
    if (RIFF_HEADER_REST + data_bytes + (data_bytes & 1) > UINT32_MAX && !wave_rewrite_as_rf64(file->file, data_bytes)) {
      ok = false;
    }
  }
  // For a writer, a failing close means buffered samples never reached the
  // file: that is a failed finalization too. A borrowed stream is only
  // flushed; it stays open for its owner.
  if (file->file) {
    const int result = file->borrowed ? (writer ? std::fflush(file->file) : 0) : std::fclose(file->file);
    if (result != 0 && writer) ok = false;
  }
  delete file;
  return ok ? WaveStatus::Ok : WaveStatus::FinalizeFailed;
}
