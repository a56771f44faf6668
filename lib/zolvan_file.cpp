// The reading layer of libzolvan (zolvan.h, "Reading"): sources (a path, a
// memory buffer, the caller's callbacks), the coding delay trimmed, the
// output ended at the header's sample count, reads of any size as int16 or
// float, and frame-exact seeking on the block reader (decoder/block_reader).
// Nothing throws across the interface: a failed allocation becomes
// ZOLVAN_ERROR_OUT_OF_MEMORY.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "common/stream_format.h"
#include "decoder/block_reader.h"
#include "zolvan.h"

namespace {

// The header's sample count of a stream whose length was not known when
// its header was written.
constexpr uint32_t UNKNOWN_SAMPLE_COUNT = 0xFFFFFFFF;

// No bound on the frames read: the header's count is unknown.
constexpr uint64_t NO_LIMIT = UINT64_MAX;

}  // namespace

struct zolvan_file {
  // The source: one of a file opened here (closed with the handle), the
  // caller's memory, or the caller's callbacks on their source, whose
  // offsets count from `base`, where the stream begins.
  FILE* file = nullptr;
  int64_t base = 0;
  const uint8_t* memory = nullptr;
  size_t memory_size = 0;
  uint64_t memory_position = 0;
  zolvan_io_callbacks callbacks = {};
  void* user_source = nullptr;
  ByteSource source;

  zolvan_stream_info info = {};
  uint64_t declared = NO_LIMIT;  // frames the header declares
  BlockReader* reader = nullptr;

  // The block being handed out: `block` holds decoded block number
  // block_reader_position - 1 when block_at < BLOCK_LENGTH; frames before
  // block_at are handed out.
  std::vector<int16_t> block;
  int block_at = BLOCK_LENGTH;
  int skip = 0;           // frames of the next block that a seek passed over
  uint64_t position = 0;  // frames handed out (or sought past) after the delay

  ~zolvan_file() {
    block_reader_destroy(reader);
    if (file != nullptr) std::fclose(file);
  }
};

namespace {

void set_error(int* error, int status) {
  if (error) *error = status;
}

// ---- The three kinds of source ----

int64_t file_read(void* context, uint8_t* dest, size_t count) {
  FILE* f = static_cast<zolvan_file*>(context)->file;
  const size_t got = std::fread(dest, 1, count, f);
  if (got == 0 && std::ferror(f)) return -1;
  return static_cast<int64_t>(got);
}

bool file_seek(void* context, uint64_t offset) {
  const zolvan_file* z = static_cast<zolvan_file*>(context);
  if (offset > static_cast<uint64_t>(INT64_MAX - z->base)) return false;
  return fseeko(z->file, static_cast<off_t>(z->base + static_cast<int64_t>(offset)), SEEK_SET) == 0;
}

int64_t memory_read(void* context, uint8_t* dest, size_t count) {
  zolvan_file* z = static_cast<zolvan_file*>(context);
  if (z->memory_position >= z->memory_size) return 0;
  const size_t n = std::min(count, static_cast<size_t>(z->memory_size - z->memory_position));
  std::memcpy(dest, z->memory + z->memory_position, n);
  z->memory_position += n;
  return static_cast<int64_t>(n);
}

bool memory_seek(void* context, uint64_t offset) {
  static_cast<zolvan_file*>(context)->memory_position = offset;
  return true;
}

int64_t callback_read(void* context, uint8_t* dest, size_t count) {
  zolvan_file* z = static_cast<zolvan_file*>(context);
  const int64_t got = z->callbacks.read(z->user_source, dest, count);
  if (got < 0) return -1;
  return std::min(got, static_cast<int64_t>(std::min<size_t>(count, INT64_MAX)));
}

bool callback_seek(void* context, uint64_t offset) {
  zolvan_file* z = static_cast<zolvan_file*>(context);
  if (offset > static_cast<uint64_t>(INT64_MAX - z->base)) return false;
  return z->callbacks.seek(z->user_source, z->base + static_cast<int64_t>(offset)) == 0;
}

// ---- Opening ----

// Reads the header from the source and sets up the reader; ZOLVAN_OK or a
// status, with the handle then to be deleted.
int open_stream(zolvan_file* z) {
  uint8_t header[ZOLVAN_HEADER_BYTES] = {};
  size_t got = 0;
  while (got < sizeof header) {
    const int64_t n = z->source.read(z->source.context, header + got, sizeof header - got);
    if (n < 0) return ZOLVAN_ERROR_IO;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Fields cut off by the end of the source read as zeros, as zolvandec
  // reads them; no record follows such a header.
  const int status = zolvan_read_header(header, got, &z->info);
  if (status != ZOLVAN_OK) return status;
  // Nothing can be played, nor a time turned into a frame, at 0 Hz (a
  // header cut short or damaged); zolvandec refuses it too.
  if (z->info.sample_rate == 0) return ZOLVAN_ERROR_NO_SAMPLE_RATE;
  if (z->info.sample_count != UNKNOWN_SAMPLE_COUNT) {
    z->declared = z->info.sample_count / static_cast<uint32_t>(z->info.channels);
  }
  z->block.resize(static_cast<size_t>(z->info.channels) * BLOCK_LENGTH);
  z->reader = block_reader_create(z->source, z->info.channels, got);
  return z->reader != nullptr ? ZOLVAN_OK : ZOLVAN_ERROR_OUT_OF_MEMORY;
}

// Opens the handle z (its source set up) or deletes it.
zolvan_file* finish_open(zolvan_file* z, int* error) {
  int status = ZOLVAN_ERROR_OUT_OF_MEMORY;
  try {
    status = open_stream(z);
  } catch (const std::bad_alloc&) {
  }
  set_error(error, status);
  if (status == ZOLVAN_OK) return z;
  delete z;
  return nullptr;
}

// The end of what can be read, once the stream's blocks are counted: the
// frames of all blocks after the delay block, up to the declared length.
uint64_t readable_frames(const zolvan_file* z, uint64_t blocks) {
  const uint64_t after_delay = blocks > 0 ? (blocks - 1) * BLOCK_LENGTH : 0;
  return std::min(after_delay, z->declared);
}

// A read that failed: the frames it read before, else the status.
int64_t frames_or_status(size_t done, int status) { return done > 0 ? static_cast<int64_t>(done) : status; }

// Reads up to `frames` frames into out through convert(sample).
template <class Sample, class Convert>
int64_t read_frames(zolvan_file* z, Sample* out, size_t frames, Convert convert) {
  if (z == nullptr || (out == nullptr && frames > 0)) return ZOLVAN_ERROR_NULL_ARGUMENT;
  const size_t channels = static_cast<size_t>(z->info.channels);
  frames = std::min<size_t>(frames, INT64_MAX);
  size_t done = 0;
  try {
    while (done < frames && z->position < z->declared) {
      if (z->block_at == BLOCK_LENGTH) {
        const uint64_t number = block_reader_position(z->reader);
        // A whole block of int16 samples for the caller is decoded straight
        // into its buffer, without a copy.
        bool direct = false;
        int16_t* to = z->block.data();
        if constexpr (std::is_same_v<Sample, int16_t>) {
          direct = number > 0 && z->skip == 0 && frames - done >= BLOCK_LENGTH &&
                   z->declared - z->position >= BLOCK_LENGTH;
          if (direct) to = out + done * channels;
        }
        const BlockStatus status = block_reader_next(z->reader, to);
        if (status == BlockStatus::End) break;
        if (status != BlockStatus::Ok) return frames_or_status(done, ZOLVAN_ERROR_IO);
        if (number == 0) continue;  // the coding delay
        if (direct) {
          z->position += BLOCK_LENGTH;
          done += BLOCK_LENGTH;
          continue;
        }
        z->block_at = z->skip;
        z->skip = 0;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(
          {static_cast<uint64_t>(BLOCK_LENGTH - z->block_at), frames - done, z->declared - z->position}));
      const int16_t* from = z->block.data() + static_cast<size_t>(z->block_at) * channels;
      Sample* to = out + done * channels;
      for (size_t i = 0; i < take * channels; ++i) to[i] = convert(from[i]);
      z->block_at += static_cast<int>(take);
      z->position += take;
      done += take;
    }
  } catch (const std::bad_alloc&) {
    return frames_or_status(done, ZOLVAN_ERROR_OUT_OF_MEMORY);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

extern "C" {

zolvan_file* zolvan_file_open_path(const char* path, int* error) {
  if (path == nullptr) {
    set_error(error, ZOLVAN_ERROR_NULL_ARGUMENT);
    return nullptr;
  }
  zolvan_file* z = new (std::nothrow) zolvan_file;
  if (z == nullptr) {
    set_error(error, ZOLVAN_ERROR_OUT_OF_MEMORY);
    return nullptr;
  }
  z->file = std::fopen(path, "rb");
  if (z->file == nullptr) {
    delete z;
    set_error(error, ZOLVAN_ERROR_IO);
    return nullptr;
  }
  z->source.read = file_read;
  z->source.context = z;
  // A pipe or a terminal cannot seek: such a file reads forward only.
  const off_t start = ftello(z->file);
  if (start >= 0 && fseeko(z->file, start, SEEK_SET) == 0) {
    z->base = start;
    z->source.seek = file_seek;
  }
  return finish_open(z, error);
}

zolvan_file* zolvan_file_open_memory(const uint8_t* data, size_t size, int* error) {
  if (data == nullptr && size > 0) {
    set_error(error, ZOLVAN_ERROR_NULL_ARGUMENT);
    return nullptr;
  }
  zolvan_file* z = new (std::nothrow) zolvan_file;
  if (z == nullptr) {
    set_error(error, ZOLVAN_ERROR_OUT_OF_MEMORY);
    return nullptr;
  }
  z->memory = data;
  z->memory_size = size;
  z->source.read = memory_read;
  z->source.seek = memory_seek;
  z->source.context = z;
  return finish_open(z, error);
}

zolvan_file* zolvan_file_open_callbacks(void* source, const zolvan_io_callbacks* callbacks, int* error) {
  if (callbacks == nullptr || callbacks->read == nullptr) {
    set_error(error, ZOLVAN_ERROR_NULL_ARGUMENT);
    return nullptr;
  }
  zolvan_file* z = new (std::nothrow) zolvan_file;
  if (z == nullptr) {
    set_error(error, ZOLVAN_ERROR_OUT_OF_MEMORY);
    return nullptr;
  }
  z->callbacks = *callbacks;
  z->user_source = source;
  z->source.read = callback_read;
  z->source.context = z;
  // Seeking needs both calls, and a place to come back to.
  if (callbacks->seek != nullptr && callbacks->tell != nullptr) {
    const int64_t start = callbacks->tell(source);
    if (start >= 0) {
      z->base = start;
      z->source.seek = callback_seek;
    }
  }
  return finish_open(z, error);
}

void zolvan_file_close(zolvan_file* file) { delete file; }

int zolvan_file_info(const zolvan_file* file, zolvan_stream_info* info) {
  if (file == nullptr || info == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  *info = file->info;
  return ZOLVAN_OK;
}

int zolvan_file_seekable(const zolvan_file* file) {
  if (file == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  return file->source.seek != nullptr ? 1 : 0;
}

int64_t zolvan_file_length(zolvan_file* file) {
  if (file == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  // The header's count, also where the stream holds less (coded without
  // --gapless, or cut short): the source's length, known without a walk.
  if (file->declared != NO_LIMIT) return static_cast<int64_t>(file->declared);
  uint64_t blocks = 0;
  BlockStatus status;
  try {
    status = block_reader_count(file->reader, &blocks);
  } catch (const std::bad_alloc&) {
    return ZOLVAN_ERROR_OUT_OF_MEMORY;
  }
  if (status == BlockStatus::NotSeekable) return ZOLVAN_ERROR_NOT_SEEKABLE;
  if (status != BlockStatus::Ok) return ZOLVAN_ERROR_IO;
  return static_cast<int64_t>(readable_frames(file, blocks));
}

int64_t zolvan_file_read(zolvan_file* file, int16_t* pcm, size_t frames) {
  return read_frames(file, pcm, frames, [](int16_t s) { return s; });
}

int64_t zolvan_file_read_float(zolvan_file* file, float* pcm, size_t frames) {
  // Exact: every 16-bit value divided by a power of two is a float.
  return read_frames(file, pcm, frames, [](int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); });
}

int zolvan_file_seek(zolvan_file* file, int64_t frame) {
  if (file == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  if (frame < 0) return ZOLVAN_ERROR_BAD_ARGUMENT;
  if (file->source.seek == nullptr) return ZOLVAN_ERROR_NOT_SEEKABLE;
  const uint64_t target = std::min(static_cast<uint64_t>(frame), file->declared);
  // Output frame f lies in decoded block f / 1024 + 1 (block 0 is the delay).
  BlockStatus status;
  try {
    status = block_reader_seek(file->reader, target / BLOCK_LENGTH + 1);
  } catch (const std::bad_alloc&) {
    return ZOLVAN_ERROR_OUT_OF_MEMORY;
  }
  if (status == BlockStatus::ReadError) return ZOLVAN_ERROR_IO;
  if (status == BlockStatus::NotSeekable) return ZOLVAN_ERROR_NOT_SEEKABLE;
  file->block_at = BLOCK_LENGTH;
  if (status == BlockStatus::End) {
    // Past the end: at the end, where a reading from the start stops.
    file->position = readable_frames(file, block_reader_indexed(file->reader));
    file->skip = 0;
  } else {
    file->position = target;
    file->skip = static_cast<int>(target % BLOCK_LENGTH);
  }
  return ZOLVAN_OK;
}

int64_t zolvan_file_tell(const zolvan_file* file) {
  if (file == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  return static_cast<int64_t>(file->position);
}

}  // extern "C"
